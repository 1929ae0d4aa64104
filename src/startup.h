// The process's start, up to the main routine.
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

}  // namespace varnel
