# 32-bit MIPS, little-endian,
# built by Debian's mipsel-linux-gnu-g++ and run under qemu-mipsel-static.
set(VARNEL_CROSS_TRIPLET mipsel-linux-gnu)
set(VARNEL_CROSS_PROCESSOR mipsel)
set(VARNEL_CROSS_QEMU mipsel)
set(VARNEL_DEBIAN_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
