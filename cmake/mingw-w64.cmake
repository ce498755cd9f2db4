# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC, POSIX threads); the programs
# run under wine. ZK_WINDOWS_PREFIX is the dependencies' prefix that scripts/build-windows.sh
# builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZK_MINGW}-windres)
set(CMAKE_AR ${ZK_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZK_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")
if(NOT ZK_WINDOWS_PREFIX AND DEFINED ENV{ZK_WINDOWS_PREFIX})
    set(ZK_WINDOWS_PREFIX $ENV{ZK_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH ${ZK_WINDOWS_PREFIX} /usr/${ZK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs built here run under wine, with the DLLs they need on its path.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
