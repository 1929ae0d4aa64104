# 64-bit ARM,
# built by Debian's aarch64-linux-gnu-g++ and run under qemu-aarch64-static.
set(VARNEL_CROSS_TRIPLET aarch64-linux-gnu)
set(VARNEL_CROSS_PROCESSOR aarch64)
set(VARNEL_CROSS_QEMU aarch64)
set(VARNEL_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
