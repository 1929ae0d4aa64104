# DEC Alpha, a Debian port,
# built by Debian's alpha-linux-gnu-g++ and run under qemu-alpha-static.
set(VARNEL_CROSS_TRIPLET alpha-linux-gnu)
set(VARNEL_CROSS_PROCESSOR alpha)
set(VARNEL_CROSS_QEMU alpha)
set(VARNEL_DEBIAN_ARCH alpha)
set(VARNEL_DEBIAN_PORT ON)  # a port: the lighter leg
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
