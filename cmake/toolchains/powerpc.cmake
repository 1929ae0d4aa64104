# 32-bit POWER, big-endian, a Debian port,
# built by Debian's powerpc-linux-gnu-g++ and run under qemu-ppc-static.
set(VARNEL_CROSS_TRIPLET powerpc-linux-gnu)
set(VARNEL_CROSS_PROCESSOR powerpc)
set(VARNEL_CROSS_QEMU ppc)
set(VARNEL_DEBIAN_ARCH powerpc)
set(VARNEL_DEBIAN_PORT ON)  # a port: the lighter leg
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
