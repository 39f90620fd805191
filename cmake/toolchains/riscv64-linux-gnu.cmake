# 64-bit RISC-V, built with Debian's g++-riscv64-linux-gnu and run under
# qemu-user (qemu-riscv64).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(SUBPROCESS_TRIPLE riscv64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
