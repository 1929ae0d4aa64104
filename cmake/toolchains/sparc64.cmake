# 64-bit SPARC, big-endian, a Debian port,
# built by Debian's sparc64-linux-gnu-g++ and run under qemu-sparc64-static.
set(VARNEL_CROSS_TRIPLET sparc64-linux-gnu)
set(VARNEL_CROSS_PROCESSOR sparc64)
set(VARNEL_CROSS_QEMU sparc64)
set(VARNEL_DEBIAN_ARCH sparc64)
set(VARNEL_DEBIAN_PORT ON)  # a port: the lighter leg
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
