// Masking of the signals whose handlers close the output, so that a handler never sees
// the output half way through a change, and the ends of the process by a signal.
#pragma once

#include <csignal>

namespace varnel {

// Makes `guarded` the signals that BlockedSignals blocks, and `quiet` those of them that
// end the run by their default action, without a message, when one is found pending
// after a failure. Until it is called both are empty: with no handlers installed there
// is nothing to guard.
void guard_signals(const sigset_t& guarded, const sigset_t& quiet);

// The signals that the C library keeps for itself on this system and refuses in its
// signal calls, although they can come from outside and their default action ends the
// process: on Linux, the first real-time signals below SIGRTMIN (32 and 33 under glibc).
// Their set is empty where the program cannot manage them itself.
bool is_reserved_signal(int number);
int first_reserved_signal();
int last_reserved_signal();  // below first_reserved_signal() when there are none

// Adds `number` to `set`, or tests it, a reserved signal too. Async-signal-safe.
void add_signal(sigset_t& set, int number);
bool has_signal(const sigset_t& set, int number);

// sigprocmask, reserved signals included. Async-signal-safe.
int change_mask(int how, const sigset_t* set, sigset_t* previous);

// Gives each reserved signal at its default action the kernel's own record of `model`'s
// action, which the C library set (the handler, flags and mask of another signal, copied
// without knowing how the record is laid out), and adds it to `taken`; one the starter
// ignored keeps its action. The C library refuses these signals even to read them.
void copy_action_to_reserved(int model, sigset_t& taken);

// Blocks the guarded signals for its lifetime. Nests.
class BlockedSignals {
 public:
  BlockedSignals();
  ~BlockedSignals();
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  BlockedSignals(BlockedSignals&&) = delete;
  BlockedSignals& operator=(BlockedSignals&&) = delete;

  // The mask in force before this object blocked anything: a wait that must stay
  // interruptible installs it for the time it waits (ppoll).
  [[nodiscard]] const sigset_t& outside() const { return saved_; }

 private:
  sigset_t saved_{};
};

// Blocks the guarded signals, and SIGTTOU, for the rest of the process's life: the end
// of the run writes what it has without stopping for job control.
void block_guarded_signals();

// Installs `mask` for an instant, so that any signal pending under the present mask but
// not under `mask` is delivered now, and puts the present mask back. Async-signal-safe.
void let_pending_signals_in(const sigset_t& mask);

// Gives `number` its default action and delivers it now, whatever the mask: a stop
// returns once continued, with `number` unblocked and at its default action.
// Async-signal-safe.
void deliver_by_default_action(int number);

// Ends the process by `number` with its default action, whatever its disposition and the
// mask. Async-signal-safe.
[[noreturn]] void end_by_default_action(int number);

// If a quiet signal is pending, ends the process by it with its default action; else
// returns. Async-signal-safe.
void end_by_pending_quiet_signal();

// Ends the process by SIGABRT without running a SIGABRT handler. Async-signal-safe.
[[noreturn]] void abort_without_handler();

}  // namespace varnel
