# A cross build with one of Debian's cross compilers, its programs run under qemu-user.
# The toolchain file of each architecture sets the four names and includes this file:
#   VARNEL_CROSS_TRIPLET    the GNU triplet: the compiler is <triplet>-g++
#   VARNEL_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   VARNEL_CROSS_QEMU       the emulator is qemu-<this>-static
#   VARNEL_DEBIAN_ARCH      Debian's name of the architecture, for the package
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VARNEL_CROSS_PROCESSOR})

# The project's CMakeLists reads this file before its project() too, and stops with one
# line naming the package when the compiler or the emulator is missing.
find_program(VARNEL_CROSS_COMPILER ${VARNEL_CROSS_TRIPLET}-g++)
find_program(VARNEL_CROSS_EMULATOR qemu-${VARNEL_CROSS_QEMU}-static)

set(CMAKE_CXX_COMPILER ${VARNEL_CROSS_COMPILER})
# The target's libraries and dynamic loader live under /usr/<triplet>.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEL_CROSS_EMULATOR} -L /usr/${VARNEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${VARNEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
