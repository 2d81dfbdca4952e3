# 32-bit Windows (i686-w64-mingw32), the plug-in's first home; programs run under the 32-bit wine.
set(TARNWICK_MINGW i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TARNWICK_WINE /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
