# Cross-building for Windows with Debian's mingw-w64 (posix threads). The including file sets
# TARNWICK_MINGW to the target triple and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TARNWICK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNWICK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_MINGW} ${TARNWICK_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test discovery and the tests run the test programs under Wine, through a script that tries
# again a start Wine itself could not make.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(_tarnwick_scripts "${CMAKE_CURRENT_LIST_DIR}/../scripts" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_tarnwick_scripts}/wine-start.sh ${TARNWICK_WINE})
endif()
