# 32-bit ARM, hard float (no 128-bit integer),
# built by Debian's arm-linux-gnueabihf-g++ and run under qemu-arm-static.
set(VARNEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(VARNEL_CROSS_PROCESSOR armv7l)
set(VARNEL_CROSS_QEMU arm)
set(VARNEL_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
