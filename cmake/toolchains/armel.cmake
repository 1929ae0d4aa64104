# 32-bit ARM, soft float (EABI),
# built by Debian's arm-linux-gnueabi-g++ and run under qemu-arm-static.
set(VARNEL_CROSS_TRIPLET arm-linux-gnueabi)
set(VARNEL_CROSS_PROCESSOR arm)
set(VARNEL_CROSS_QEMU arm)
set(VARNEL_DEBIAN_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
