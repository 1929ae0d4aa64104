// The signals that end the run: their handlers only record that they came, and the run
// ends in its own flow, at the next call that returns, the file first and the words after.
#pragma once

namespace varnel {

// Blocks every ending signal (signal_mask.h) while the handlers go in: those of SIGFPE,
// SIGABRT, SIGTRAP, SIGQUIT, SIGINT and SIGTERM record the first of them to come, and
// SIGQUIT and SIGINT keep an ignore they had at start. They stay blocked until the output
// is first opened, and are let in from then on: every call the run makes may return
// early because one came. Every other ending signal keeps its action: it ends the run by
// itself where the run lets it in, or stays ignored. SIGXFSZ is ignored, so a file-size
// limit fails the write that meets it; SIGTTOU's handler records a stop for job control,
// which the interrupted call then makes (stop_if_asked).
void install_signal_handlers();

// The first ending signal with a message that came, or 0.
int ending_signal_taken();

// Where SIGTTOU's handler recorded a stop, stops the run as SIGTTOU's default action does
// and returns true once continued; false otherwise, and when the stop could not be made.
bool stop_if_asked();

// Where an ending signal has come, ends the run by it: every unit is secured, then its
// message goes to standard error, then the process exits with status 1 or aborts. For
// each point where a call has returned and the units are up to date.
void end_run_if_signal_taken();

// Lets every ending signal in for good, and ends the run by one that came: for the end of
// the run, once the units are closed.
void take_ending_signals();

// Ends the process by SIGABRT without running a SIGABRT handler.
[[noreturn]] void abort_without_handler();

}  // namespace varnel
