// The handlers of the signals that end the run with words, and the flag they set. A signal
// from outside is recorded, and the run ends in its own flow, once the call it interrupted
// has returned; one the run raises itself or a fault raises cannot wait, and is ended from
// its handler.
#pragma once

#include <string_view>

namespace varnel {

// Starts the run's phases (run_phase.h), which hold every ending signal while the handlers
// go in: those of SIGFPE, SIGABRT, SIGTRAP, SIGQUIT, SIGINT and SIGTERM record the first
// of them to come and start the deadline (deadline.h), and SIGQUIT and SIGINT keep an
// ignore they had at start. Every other ending signal keeps its action: it ends the run
// by itself where the phase lets it in, or stays ignored. SIGXFSZ is
// ignored, so a file-size limit fails the write that meets it; SIGTTOU's handler records a
// stop for job control, which the interrupted call then makes (stop_if_asked).
// A SIGFPE, SIGABRT or SIGTRAP that a fault raises or that the process sends itself (an
// abort of the C library's checks; one with no sender may be that) calls `end_at_once`
// with its number from the handler, which must end the process using async-signal-safe
// calls alone, or return only for a SIGABRT already on its way to its default action; the
// flow is never returned to.
void install_handlers(void (*end_at_once)(int number));

// The first ending signal with words that came, or 0.
int ending_signal_taken();

// `number`'s words, with their line feed, and whether it then exits with status 1 (else
// the run aborts); empty for a signal without words.
std::string_view words_of(int number);
bool exits_with_status_1(int number);

// Where SIGTTOU's handler recorded a stop, stops the run as SIGTTOU's default action does
// and returns true once continued; false otherwise, and when the stop could not be made.
bool stop_if_asked();

// Makes `call(context)`, a call that may wait, so that an ending signal that comes at any
// instant from just before it to its return ends it: it then returns -1 with errno EINTR,
// having been left or never made. What the call did before it was left is lost, so it
// must be one whose effect can be made again or looked up (an open, a look, a cut, a
// close). Once a signal has come, no call is made.
long call_interruptibly(long (*call)(void*), void* context);

// call_interruptibly for any callable returning a number, -1 on failure with errno set.
template <typename Call>
long interruptibly(Call& call) {
  return call_interruptibly([](void* context) -> long { return (*static_cast<Call*>(context))(); },
                            &call);
}

// Ends the process by SIGABRT without running a SIGABRT handler.
[[noreturn]] void abort_without_handler();

}  // namespace varnel
