// The end of a run, for every path that ends one (a failure, a signal, a stop, a fault):
// the file first (whole records out, the cut, the close), then the words, then the
// process's end.
#pragma once

#include <string_view>

namespace varnel {

// Installs the signal handlers (signals.h); a signal that cannot wait for the flow ends
// the run from its handler, as end_run_if_signal_taken would, with calls that are safe
// there.
void install_signal_handlers();

// Where an ending signal with words has come, ends the run by it: every unit is secured,
// the quiet ending signals come in, its words go to standard error, then the process
// exits with status 1 or aborts. For each point where a call has returned and the units
// are up to date.
void end_run_if_signal_taken();

// Where a call failed with `error_number` because a signal with words came (EINTR), or
// because the reader of a pipe went once one had come (EPIPE: the reader went with it, as
// a whole job does on ^C), ends the run by that signal. Any other failure is the caller's
// to report, whatever came meanwhile.
void end_run_if_failed_by_signal(int error_number);

// Lets every ending signal in for good: a quiet one that came ends the run here; then
// one with words that came ends it as end_run_if_signal_taken does. For the end of the
// run, once the units are closed.
void end_by_any_signal_that_came();

// Ends the run after an I/O failure: every unit is secured; the words `compose` makes,
// told whether every file could be cut, go to standard error; then the process aborts.
// A signal with words that came meanwhile does not replace them.
[[noreturn]] void end_run_after_failure(std::string_view (*compose)(bool all_cut));

// The stop's end, once the units are closed: an ending signal that came ends the run
// first; else a non-empty `code` goes to standard error as "STOP code", the exit-time
// routines run and the process exits with status 0.
[[noreturn]] void end_run_by_stop(std::string_view code);

}  // namespace varnel
