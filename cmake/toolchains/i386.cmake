# 32-bit x86 (x87 arithmetic, no 128-bit integer),
# built by Debian's i686-linux-gnu-g++ and run under qemu-i386-static.
set(VARNEL_CROSS_TRIPLET i686-linux-gnu)
set(VARNEL_CROSS_PROCESSOR i686)
set(VARNEL_CROSS_QEMU i386)
set(VARNEL_DEBIAN_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
