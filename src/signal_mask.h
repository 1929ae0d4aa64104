// Masking of the signals whose handlers close the output, so that a handler never sees
// the output half way through a change, and the ends of the process by a signal.
#pragma once

#include <csignal>

namespace varnel {

// Makes `guarded` the signals that BlockedSignals and block_guarded_signals block, and
// `quiet` those of them that end the run by their default action, without a message.
// Until it is called both are empty: with no handlers installed there is nothing to guard.
void guard_signals(const sigset_t& guarded, const sigset_t& quiet);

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

// Blocks the guarded signals for the rest of the process's life.
void block_guarded_signals();

// Ends the process by `number` with its default action, whatever its disposition and the
// mask. Async-signal-safe.
[[noreturn]] void end_by_default_action(int number);

// If a quiet signal is pending, ends the process by it with its default action; else
// returns. Async-signal-safe.
void end_by_pending_quiet_signal();

// Ends the process by SIGABRT without running a SIGABRT handler. Async-signal-safe.
[[noreturn]] void abort_without_handler();

}  // namespace varnel
