// The process's start and stop around the main routine.
#pragma once

namespace varnel {

// The start-up, up to the main routine: masks every floating-point exception, selects
// round-to-nearest, blocks the ending signals and installs their handlers, and registers
// the exit-time close of all units and, to run after it, the end by an ending signal that
// came meanwhile.
void start_run();

// start_run(), then the main routine. Never returns: the process ends with status 0, or
// by a fatal I/O failure or signal.
[[noreturn]] void start_program();

// Stops the program: every unit still connected is closed; an ending signal that came
// meanwhile then ends the run as it would anywhere; else a non-empty `code` of `length`
// characters is written to standard error as "STOP code", the exit-time routines run and
// the process exits with status 0.
[[noreturn]] void s_stop(const char* code, int length);

}  // namespace varnel
