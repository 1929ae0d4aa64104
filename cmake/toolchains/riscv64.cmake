# 64-bit RISC-V,
# built by Debian's riscv64-linux-gnu-g++ and run under qemu-riscv64-static.
set(VARNEL_CROSS_TRIPLET riscv64-linux-gnu)
set(VARNEL_CROSS_PROCESSOR riscv64)
set(VARNEL_CROSS_QEMU riscv64)
set(VARNEL_DEBIAN_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
