# 64-bit MIPS, little-endian,
# built by Debian's mips64el-linux-gnuabi64-g++ and run under qemu-mips64el-static.
set(VARNEL_CROSS_TRIPLET mips64el-linux-gnuabi64)
set(VARNEL_CROSS_PROCESSOR mips64el)
set(VARNEL_CROSS_QEMU mips64el)
set(VARNEL_DEBIAN_ARCH mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
