# 32-bit PA-RISC, big-endian, a Debian port,
# built by Debian's hppa-linux-gnu-g++ and run under qemu-hppa-static.
set(VARNEL_CROSS_TRIPLET hppa-linux-gnu)
set(VARNEL_CROSS_PROCESSOR hppa)
set(VARNEL_CROSS_QEMU hppa)
set(VARNEL_DEBIAN_ARCH hppa)
set(VARNEL_DEBIAN_PORT ON)  # a port: the lighter leg
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
