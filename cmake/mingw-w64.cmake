# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 toolchain. The -posix compilers
# give C++ threads and pthreads through winpthreads, which the build links statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TW_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TW_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TW_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
# TW_WIN_DEPS: the prefix the target's libraries were installed into (scripts/build-windows.sh).
set(CMAKE_FIND_ROOT_PATH /usr/${TW_MINGW_TRIPLE} ${TW_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
