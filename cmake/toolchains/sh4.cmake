# SuperH SH-4, little-endian, a Debian port,
# built by Debian's sh4-linux-gnu-g++ and run under qemu-sh4-static.
set(VARNEL_CROSS_TRIPLET sh4-linux-gnu)
set(VARNEL_CROSS_PROCESSOR sh4)
set(VARNEL_CROSS_QEMU sh4)
set(VARNEL_DEBIAN_ARCH sh4)
set(VARNEL_DEBIAN_PORT ON)  # a port: the lighter leg
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
