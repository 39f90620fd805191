# 32-bit x86, built with Debian's g++-i686-linux-gnu; its programs run
# natively on an x86-64 kernel.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SUBPROCESS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
