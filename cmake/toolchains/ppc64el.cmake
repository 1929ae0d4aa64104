# 64-bit POWER, little-endian,
# built by Debian's powerpc64le-linux-gnu-g++ and run under qemu-ppc64le-static.
set(VARNEL_CROSS_TRIPLET powerpc64le-linux-gnu)
set(VARNEL_CROSS_PROCESSOR ppc64le)
set(VARNEL_CROSS_QEMU ppc64le)
set(VARNEL_DEBIAN_ARCH ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
