// Masking of the signals whose handlers close the output, so that a handler never sees
// the output half way through a change.
#pragma once

#include <csignal>

namespace varnel {

// Makes `set` the signals that BlockedSignals and block_guarded_signals block. Until it
// is called the set is empty: with no handlers installed there is nothing to guard.
void guard_signals(const sigset_t& set);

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

// Ends the process by SIGABRT without running a SIGABRT handler. Async-signal-safe.
[[noreturn]] void abort_without_handler();

}  // namespace varnel
