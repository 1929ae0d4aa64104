// The mask that keeps every ending signal out of the run except where the run waits:
// there, and only there, every unit is whole.
#pragma once

#include <csignal>

namespace varnel {

// Every signal that can end the process and that can come from outside: the full set
// less SIGKILL and SIGSTOP, the signals a fault raises (SIGSEGV, SIGBUS, SIGILL,
// SIGSYS), the job-control and harmless ones, and SIGXFSZ, which the run ignores. The
// signals the C library keeps for itself are in it too.
sigset_t ending_signals();

// Blocks the ending signals for the rest of the run and keeps the mask in force before
// as the one the run waits under. Until it is called that mask is the present one.
void block_ending_signals();

// The caller's mask, which the waits install (ppoll): the signals the caller blocked stay
// blocked there too. Null, the mask in force, until the ending signals are blocked.
const sigset_t* wait_mask();

// Installs the wait mask for good: a signal pending now is delivered before this returns.
// For the end of the run, once the units are closed.
void let_ending_signals_in();

// Installs the wait mask for its lifetime, and then the mask it found: around a wait that
// is not a ppoll (the open of a FIFO), or for an instant, so that the signals pending now
// come in. Given `mask`, that mask in its place; nothing changes until the ending signals
// are blocked.
class SignalsLetIn {
 public:
  SignalsLetIn() : SignalsLetIn(wait_mask()) {}
  explicit SignalsLetIn(const sigset_t* mask);
  ~SignalsLetIn();
  SignalsLetIn(const SignalsLetIn&) = delete;
  SignalsLetIn& operator=(const SignalsLetIn&) = delete;
  SignalsLetIn(SignalsLetIn&&) = delete;
  SignalsLetIn& operator=(SignalsLetIn&&) = delete;

 private:
  sigset_t saved_{};
  bool let_in_ = false;
};

// Lets the ending signals that `mask` does not block and that are pending now come in:
// installs `mask` for an instant, then the mask it found.
void let_signals_in_for_an_instant(const sigset_t* mask = wait_mask());

// The set that holds `number` alone. Async-signal-safe.
sigset_t signal_alone(int number);

// sigprocmask through the system-call seam, the C library's reserved signals too.
// Async-signal-safe.
int change_mask(int how, const sigset_t* set, sigset_t* previous);

}  // namespace varnel
