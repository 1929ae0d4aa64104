# Motorola 680x0, big-endian, 80-bit FPU, a Debian port,
# built by Debian's m68k-linux-gnu-g++ and run under qemu-m68k-static.
set(VARNEL_CROSS_TRIPLET m68k-linux-gnu)
set(VARNEL_CROSS_PROCESSOR m68k)
set(VARNEL_CROSS_QEMU m68k)
set(VARNEL_DEBIAN_ARCH m68k)
set(VARNEL_DEBIAN_PORT ON)  # a port: the lighter leg
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
