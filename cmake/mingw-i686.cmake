# 32-bit Windows (i686-w64-mingw32), the plug-in's first home; programs run under the 32-bit wine.
set(TARNWICK_MINGW i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TARNWICK_WINE /usr/lib/wine/wine)
# Floats in SSE2 registers, as on x86_64 (see scripts/windows-ffmpeg.sh).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
