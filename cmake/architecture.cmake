# Looks VARNEL_ARCH up in the table of architectures (architectures.txt) and finds the
# architecture's cross compiler and emulator. Sets:
#   VARNEL_ARCHITECTURES    every name the table has
#   VARNEL_CROSS_TRIPLET    the GNU triplet: the compiler is <triplet>-g++
#   VARNEL_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   VARNEL_CROSS_QEMU       the emulator is qemu-<this>-static
#   VARNEL_DEBIAN_ARCH      Debian's name of the architecture, for the package
#   VARNEL_DEBIAN_PORT      ON for a port, whose leg is the lighter one
#   VARNEL_CROSS_COMPILER and VARNEL_CROSS_EMULATOR, their paths, or -NOTFOUND
# and leaves all but the first unset when VARNEL_ARCH names no architecture.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt architecture_rows REGEX "^[a-z]")
set(VARNEL_ARCHITECTURES)
foreach(row IN LISTS architecture_rows)
  string(REGEX MATCH "^([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+)" fields "${row}")
  list(APPEND VARNEL_ARCHITECTURES ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_1 STREQUAL "${VARNEL_ARCH}")
    set(VARNEL_DEBIAN_ARCH ${CMAKE_MATCH_1})
    set(VARNEL_CROSS_TRIPLET ${CMAKE_MATCH_2})
    set(VARNEL_CROSS_PROCESSOR ${CMAKE_MATCH_3})
    set(VARNEL_CROSS_QEMU ${CMAKE_MATCH_4})
    set(VARNEL_DEBIAN_PORT OFF)
    if(CMAKE_MATCH_5 STREQUAL "port")
      set(VARNEL_DEBIAN_PORT ON)
    endif()
  endif()
endforeach()
if(VARNEL_DEBIAN_ARCH)
  find_program(VARNEL_CROSS_COMPILER ${VARNEL_CROSS_TRIPLET}-g++)
  find_program(VARNEL_CROSS_EMULATOR qemu-${VARNEL_CROSS_QEMU}-static)
endif()
