// The mask that keeps the quiet ending signals out of the run wherever a file is being
// written and not yet cut. The signals with a message only record that they came, so
// they are let in for good once the output is first opened.
#pragma once

#include <csignal>

namespace varnel {

// Every signal that can end the process and that can come from outside: the full set
// less SIGKILL, SIGSTOP, the signals a fault raises (SIGSEGV, SIGBUS, SIGILL, SIGSYS),
// the job-control and harmless ones, and SIGXFSZ, which the run ignores. The signals the
// C library keeps for itself are in it too.
sigset_t ending_signals();

// Blocks every ending signal, keeping the mask in force before as the caller's.
// `recorded` are those whose handlers only record: they are later let in for good, the
// others (the quiet ones) only where every file is whole. Until it is called, the
// caller's mask is the present one.
void block_ending_signals(const sigset_t& recorded);

// Whether the caller had `number` blocked when the run started: it stays blocked all along.
bool blocked_by_caller(int number);

// The caller's mask, which a wait installs (ppoll): the signals the caller blocked stay
// blocked there too. Null, the mask in force, until the ending signals are blocked.
const sigset_t* wait_mask();

// Lets in every ending signal that the run blocked: a quiet one that is pending ends the
// process before this returns. Where every file is whole: the opens, the end.
void let_ending_signals_in();

// Blocks the quiet ending signals again, before a file is written; the recorded ones
// stay in.
void hold_quiet_signals();

// Lets every ending signal in for its lifetime, then holds the quiet ones again: around
// the open of a file, which may wait (a FIFO, a lease, a listener).
class EndingSignalsLetIn {
 public:
  EndingSignalsLetIn() { let_ending_signals_in(); }
  ~EndingSignalsLetIn() { hold_quiet_signals(); }
  EndingSignalsLetIn(const EndingSignalsLetIn&) = delete;
  EndingSignalsLetIn& operator=(const EndingSignalsLetIn&) = delete;
  EndingSignalsLetIn(EndingSignalsLetIn&&) = delete;
  EndingSignalsLetIn& operator=(EndingSignalsLetIn&&) = delete;
};

// The set that holds `number` alone.
sigset_t signal_alone(int number);

// sigprocmask through the system-call seam, the C library's reserved signals too.
int change_mask(int how, const sigset_t* set, sigset_t* previous);

}  // namespace varnel
