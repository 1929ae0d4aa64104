// The process's start and stop around the main routine.
#pragma once

namespace varnel {

// Masks every floating-point exception, selects round-to-nearest, installs the signal
// handlers and registers the exit-time close of all units, after which the ending
// signals come in: the start-up, up to the main routine.
void start_run();

// start_run(), then the main routine. Never returns: the process ends with status 0, or
// by a fatal I/O failure or signal.
[[noreturn]] void start_program();

// Stops the program: every unit still connected is closed, a non-empty `code` of `length`
// characters is written to standard error as "STOP code", then the exit-time routines run
// and the process exits with status 0.
[[noreturn]] void s_stop(const char* code, int length);

}  // namespace varnel
