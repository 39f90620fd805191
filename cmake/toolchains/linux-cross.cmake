# Shared by the Linux cross toolchains: the caller sets SUBPROCESS_TRIPLE
# and CMAKE_SYSTEM_PROCESSOR first. Debian's cross compilers
# (g++-<triple>) keep the target's libraries in /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SUBPROCESS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SUBPROCESS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${SUBPROCESS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs are linked statically: the host has no loader for the target,
# and a child started with an empty environment must still run.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
