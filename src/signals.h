// The run's signals, with all of their state: the phase the run is in and the mask it puts
// in force, the signal taken, the jump out of a call that may wait, the dispositions the run
// changes, and the one end of a run (a failure's, a signal's, a stop's, a fault's): the file
// first (whole records out, the cut, the close), then the words, then the process's end.
//
// The recorded signals are SIGFPE, SIGABRT, SIGTRAP, SIGQUIT, SIGINT and SIGTERM; their
// handlers record the first to come, and the run ends by it at its next look, with its words:
// exit status 1 for SIGINT and SIGTERM, else SIGABRT. A SIGFPE, SIGABRT or SIGTRAP that a
// fault raises, or that the run sends itself, cannot wait: it ends the run from its handler.
// The quiet signals are every other one that ends a process by default: they keep their
// action, and end the run by it where the phase lets them in. SIGQUIT and SIGINT stay ignored
// when ignored at start; SIGXFSZ is ignored, so that a file-size limit fails the write that
// meets it; SIGTTOU's handler records a stop, which the interrupted call then makes.
#pragma once

#include <csignal>
#include <string_view>

namespace varnel {

// The phases, and what each lets in beyond what the caller blocked, who stays blocked:
enum class Phase {
  kStarting,    // until the first open: nothing; every ending signal waits
  kWaiting,     // an open or a wait for a reader, every other file whole: all of them
  kWriting,     // a file may be written and not yet cut: the recorded ones
  kEnding,      // the units are secured: the recorded ones; SIGTTOU's stops wait too
  kFilesWhole,  // after the last cut: all of them, so a quiet one ends the run at once
  kSpeaking,    // the words: as kFilesWhole, with SIGPIPE and SIGTTOU held
};

// Installs the handlers, with every ending signal held meanwhile, and enters kStarting.
void install_signal_handlers();

// Enters `phase`, putting its whole mask in force unless it is the one in force. Keeps
// errno; safe in a signal handler. Until the handlers are in, only kSpeaking holds its two.
void enter_phase(Phase phase);

// The mask of `phase`, for a wait that puts it in force for its own duration (ppoll); null,
// the mask in force, until the handlers are in.
const sigset_t* mask_of(Phase phase);

// The first recorded signal that came from outside, or 0.
int ending_signal_taken();

// Where SIGTTOU's handler recorded a stop, stops the run as SIGTTOU's default action does and
// returns true once continued; false otherwise.
bool stop_if_asked();

// Makes `call(context)`, a call that may wait, so that a recorded signal that comes at any
// instant from just before it to its return ends it: it then returns -1 with errno EINTR,
// having been left or never made. What the call did before it was left is lost, so it must
// be one whose effect can be made again or looked up (an open, a look, a cut, a close).
long call_interruptibly(long (*call)(void*), void* context);

// call_interruptibly for any callable returning a number, -1 on failure with errno set.
template <typename Call>
long interruptibly(Call& call) {
  return call_interruptibly([](void* context) -> long { return (*static_cast<Call*>(context))(); },
                            &call);
}

// Where a recorded signal has come, ends the run by it. For each point where a call has
// returned and the units are up to date.
void end_run_if_signal_taken();

// Where a call failed with `error_number` because a recorded signal came (EINTR), or because
// the reader of a pipe went once one had come (EPIPE: it went with it, as a whole job does on
// ^C), ends the run by that signal. Any other failure is the caller's to report.
void end_run_if_failed_by_signal(int error_number);

// Enters kFilesWhole for good, then ends the run by a recorded signal that came. For the end
// of the run, once the units are closed.
void end_by_any_signal_that_came();

// Ends the run after an I/O failure: the units secured, the words `compose` makes, told
// whether every file could be cut, then SIGABRT. A recorded signal does not replace them.
[[noreturn]] void end_run_after_failure(std::string_view (*compose)(bool all_cut));

// The stop's end, once the units are closed: a signal that came ends the run first; else a
// non-empty `code` goes out as "STOP code", the exit-time routines run, and the status is 0.
[[noreturn]] void end_run_by_stop(std::string_view code);

}  // namespace varnel
