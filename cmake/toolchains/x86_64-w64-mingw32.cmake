# 64-bit Windows, built with Debian's mingw-w64 (g++-mingw-w64-x86-64, the
# variant with POSIX threads, which std::thread needs) and run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Linked statically, so that wine needs none of mingw's DLLs on its path.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# wine's own messages would mix with what the tests print.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all wine)
