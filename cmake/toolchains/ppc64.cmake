# 64-bit POWER, big-endian, a Debian port,
# built by Debian's powerpc64-linux-gnu-g++ and run under qemu-ppc64-static.
set(VARNEL_CROSS_TRIPLET powerpc64-linux-gnu)
set(VARNEL_CROSS_PROCESSOR ppc64)
set(VARNEL_CROSS_QEMU ppc64)
set(VARNEL_DEBIAN_ARCH ppc64)
set(VARNEL_DEBIAN_PORT ON)  # a port: the lighter leg
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
