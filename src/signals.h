// The fatal signals: their messages, the closing of the units and the end of the process.
#pragma once

#include <csignal>

namespace varnel {

// Installs the handlers for SIGFPE, SIGABRT, SIGTRAP, SIGQUIT, SIGINT and SIGTERM.
// SIGQUIT and SIGINT stay ignored when they were ignored at start.
void install_signal_handlers();

// Blocks the handled signals for its lifetime, so a handler never sees the output half
// way through a change. Nests.
class BlockedSignals {
 public:
  BlockedSignals();
  ~BlockedSignals();
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  BlockedSignals(BlockedSignals&&) = delete;
  BlockedSignals& operator=(BlockedSignals&&) = delete;

 private:
  sigset_t saved_{};
};

// Blocks the handled signals for the rest of the process's life.
void block_handled_signals();

// Ends the process by SIGABRT without running the SIGABRT handler.
[[noreturn]] void abort_without_handler();

}  // namespace varnel
