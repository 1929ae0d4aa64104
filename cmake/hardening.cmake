# Debian's hardening for a Debian architecture, as dpkg-buildflags gives it: the flags
# that hardening=+all adds to hardening=-all. Sets `compile_options` to those of CPPFLAGS
# and CXXFLAGS and `link_options` to those of LDFLAGS. Read by the project's CMakeLists
# and by the test that checks the compile commands for them.
function(varnel_debian_hardening dpkg_buildflags architecture compile_options link_options)
  set(compile)
  set(link)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    foreach(setting +all -all)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${architecture}
                              DEB_BUILD_MAINT_OPTIONS=hardening=${setting}
                              ${dpkg_buildflags} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      separate_arguments(flags${setting} UNIX_COMMAND "${flags}")
    endforeach()
    list(REMOVE_ITEM flags+all ${flags-all})
    if(kind STREQUAL "LDFLAGS")
      list(APPEND link ${flags+all})
    else()
      list(APPEND compile ${flags+all})
    endif()
  endforeach()
  set(${compile_options} ${compile} PARENT_SCOPE)
  set(${link_options} ${link} PARENT_SCOPE)
endfunction()
