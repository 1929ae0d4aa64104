# IBM Z, big-endian,
# built by Debian's s390x-linux-gnu-g++ and run under qemu-s390x-static.
set(VARNEL_CROSS_TRIPLET s390x-linux-gnu)
set(VARNEL_CROSS_PROCESSOR s390x)
set(VARNEL_CROSS_QEMU s390x)
set(VARNEL_DEBIAN_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
