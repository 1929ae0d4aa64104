# Checks that every source of the program was compiled with the hardening that Debian's
# dpkg-buildflags gives its architecture (cmake/hardening.cmake): fortified calls and the
# stack protector leave no mark a tool can read in the program, so the compile commands
# are what shows them. Linking is lintian's to check (relro, immediate binding,
# position-independent code).
# Usage: cmake -DBUILD=path/to/build -DSOURCE=path/to/source -DARCHITECTURE=debian-arch \
#          -DDPKG_BUILDFLAGS=path/to/dpkg-buildflags -P hardening_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE}/cmake/hardening.cmake)
varnel_debian_hardening(${DPKG_BUILDFLAGS} ${ARCHITECTURE} expected unused)
if(NOT expected)
  message(FATAL_ERROR "dpkg-buildflags gives ${ARCHITECTURE} no hardening to check")
endif()

# The compilation database CMake writes: one entry per compile, with its file and command.
file(READ ${BUILD}/compile_commands.json database)
string(JSON entries LENGTH "${database}")
math(EXPR last "${entries} - 1")
file(GLOB sources ${SOURCE}/src/*.cpp)
set(compiled)
set(failures)
foreach(index RANGE ${last})
  string(JSON file GET "${database}" ${index} file)
  if(NOT file IN_LIST sources)
    continue()
  endif()
  list(APPEND compiled ${file})
  string(JSON command GET "${database}" ${index} command)
  foreach(flag IN LISTS expected)
    string(FIND " ${command} " " ${flag} " found)
    if(found EQUAL -1)
      list(APPEND failures "${file} compiled without ${flag}")
    endif()
  endforeach()
endforeach()
foreach(file IN LISTS sources)
  if(NOT file IN_LIST compiled)
    list(APPEND failures "no compile command for ${file}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${failures}")
endif()
