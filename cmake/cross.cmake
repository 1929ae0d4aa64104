# The toolchain of a cross build for VARNEL_ARCH, a name in cmake/architectures.txt: one
# of Debian's cross compilers, its programs run under qemu-user. The project's
# CMakeLists stops before its project() with one line naming what is missing, so this
# file can take the architecture as found.
include(${CMAKE_CURRENT_LIST_DIR}/architecture.cmake)
# try_compile's projects read this file too, and know the architecture only so.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNEL_ARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VARNEL_CROSS_PROCESSOR})
set(CMAKE_CXX_COMPILER ${VARNEL_CROSS_COMPILER})
# The target's libraries and dynamic loader live under /usr/<triplet>.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEL_CROSS_EMULATOR} -L /usr/${VARNEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${VARNEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
