// The phase the run is in, and the signals each phase lets in: the one place that says
// which ending signals the kernel's mask holds. Each phase's mask is prepared once, at
// start, from the caller's; a change of phase puts the whole mask in force.
#pragma once

#include <csignal>

namespace varnel {

// Every signal that can end the process and that can come from outside: the full set
// less SIGKILL, SIGSTOP, the signals a fault raises (SIGSEGV, SIGBUS, SIGILL, SIGSYS),
// the job-control and harmless ones, and SIGXFSZ, which the run ignores. The signals the
// C library keeps for itself are in it too.
sigset_t ending_signals();

// The phases, each with the ending signals it holds beyond those the caller blocked. The
// recorded signals are those whose handlers only record; the quiet ones are the others.
enum class Phase {
  kStarting,    // until the first open: every ending signal waits
  kWaiting,     // an open, or a wait for a reader, with every other file whole: all come in
  kWriting,     // a file may be written and not yet cut: the quiet ones wait for the cut
  kEnding,      // the units are secured: the quiet ones and SIGTTOU's stops wait
  kFilesWhole,  // after the last cut, and the end's words: all come in
};

// Reads the caller's mask, prepares every phase's, and enters kStarting. Until it is
// called, and where its call failed, no phase changes the mask.
void start_phases(const sigset_t& recorded);

// Enters `phase`, putting its mask in force where it differs from the one in force: a
// quiet signal that is pending ends the process before this returns. Keeps errno; safe
// in a handler.
void enter_phase(Phase phase);

// The phase in force.
Phase current_phase();

// The mask of `phase`, for a wait that puts it in force for its own duration (ppoll);
// null, the mask in force, until the phases start.
const sigset_t* mask_of(Phase phase);

// Whether the caller had `number` blocked when the run started: it stays blocked all along.
bool blocked_by_caller(int number);

// The set that holds `number` alone.
sigset_t signal_alone(int number);

// sigprocmask through the system-call seam, the C library's reserved signals too.
int change_mask(int how, const sigset_t* set, sigset_t* previous);

}  // namespace varnel
