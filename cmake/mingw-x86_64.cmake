# 64-bit Windows (x86_64-w64-mingw32); tests run under wine64.
set(TARNWICK_MINGW x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNWICK_WINE /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
