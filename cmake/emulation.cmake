# What the emulator of a cross build can run, tried on a trivial program at every
# configure, so that a leg the emulator fails comes back by itself once it is mended.
# Sets VARNEL_EMULATION:
#   static   it runs statically linked programs: the program stays static and the test
#            programs are linked statically too
#   dynamic  it runs only dynamically linked ones: everything is linked dynamically
#   none     it runs neither: the leg builds and packages, and runs nothing
# and prints one line unless it is static; and VARNEL_EMULATOR_LOSES_UNQUEUED_ABORT, true
# where the emulator itself dies when a program with a SIGABRT handler aborts with no
# signal to be queued (RLIMIT_SIGPENDING 0), as Debian 13's qemu-user 10.0 does.

# Whether the emulator runs the trivial program linked with `link_options`; when it does
# not, `reason` says what happened.
function(varnel_emulator_runs runs reason)
  set(link_options ${ARGN})
  set(probe_dir ${PROJECT_BINARY_DIR}/emulation)
  set(flavour dynamic)
  if(link_options)
    set(flavour static)
  endif()
  file(WRITE ${probe_dir}/trivial.cpp "#include <cstdio>\nint main() { std::puts(\"runs\"); }\n")
  try_compile(built ${probe_dir}/${flavour} SOURCES ${probe_dir}/trivial.cpp
              LINK_OPTIONS ${link_options} COPY_FILE ${probe_dir}/trivial-${flavour}
              OUTPUT_VARIABLE build_output)
  if(NOT built)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot link a trivial program:\n${build_output}")
  endif()
  # A hung emulator is stopped after a while far beyond a trivial program's run, even
  # on a busy machine; a crashed one leaves its core, if any, in the probe's folder.
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${probe_dir}/trivial-${flavour}
                  WORKING_DIRECTORY ${probe_dir} TIMEOUT 10 RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(status STREQUAL "0" AND output STREQUAL "runs\n")
    set(${runs} TRUE PARENT_SCOPE)
    return()
  endif()
  set(${runs} FALSE PARENT_SCOPE)
  string(REGEX REPLACE "\n.*" "" errors "${errors}")
  if(status MATCHES "[Tt]imeout")
    set(status "hung")
  elseif(status MATCHES "^[0-9]+$")
    set(status "status ${status}")
  endif()
  if(errors)
    set(status "${status}: ${errors}")
  endif()
  set(${reason} "${flavour}, ${status}" PARENT_SCOPE)
endfunction()

list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator_name)
get_filename_component(emulator_name "${emulator_name}" NAME)
varnel_emulator_runs(static_runs static_reason -static)
if(static_runs)
  set(VARNEL_EMULATION static)
else()
  varnel_emulator_runs(dynamic_runs dynamic_reason)
  if(dynamic_runs)
    set(VARNEL_EMULATION dynamic)
    message(STATUS "${emulator_name} cannot run a trivial static program (${static_reason}): "
                   "the program and the tests are linked dynamically")
  else()
    set(VARNEL_EMULATION none)
    message(STATUS "${emulator_name} cannot run even a trivial program (${static_reason}; "
                   "${dynamic_reason}): this leg builds and packages only, and runs nothing")
  endif()
endif()

# The unqueued abort, tried the same way: a child with a SIGABRT handler and no signal to
# be queued aborts, and the parent prints the signal that ended it (6 where all is well).
set(VARNEL_EMULATOR_LOSES_UNQUEUED_ABORT FALSE)
if(NOT VARNEL_EMULATION STREQUAL "none")
  set(probe_dir ${PROJECT_BINARY_DIR}/emulation)
  file(WRITE ${probe_dir}/unqueued_abort.cpp [=[
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

extern "C" void on_abort(int, siginfo_t*, void*) {}

int main() {
  const pid_t child = fork();
  if (child == 0) {
    struct sigaction action = {};
    action.sa_sigaction = on_abort;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGABRT, &action, nullptr);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_SIGPENDING, &none);
    std::abort();
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("%d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
}
]=])
  set(probe_link)
  if(VARNEL_EMULATION STREQUAL "static")
    set(probe_link -static)
  endif()
  try_compile(built ${probe_dir}/unqueued_abort_build SOURCES ${probe_dir}/unqueued_abort.cpp
              LINK_OPTIONS ${probe_link} COPY_FILE ${probe_dir}/unqueued-abort
              OUTPUT_VARIABLE build_output)
  if(built)
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${probe_dir}/unqueued-abort
                    WORKING_DIRECTORY ${probe_dir} TIMEOUT 10 OUTPUT_VARIABLE ended_by
                    ERROR_QUIET)
    string(STRIP "${ended_by}" ended_by)
    if(NOT ended_by STREQUAL "6")
      set(VARNEL_EMULATOR_LOSES_UNQUEUED_ABORT TRUE)
      message(STATUS "${emulator_name} dies of an abort with no signal queued (ended by "
                     "\"${ended_by}\"): the test of that abort is left out")
    endif()
  endif()
endif()
