#include "signal_mask.h"

#include <cstdlib>

namespace varnel {
namespace {

sigset_t empty_set() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

sigset_t guarded = empty_set();
sigset_t quiet = empty_set();

}  // namespace

void guard_signals(const sigset_t& guarded_set, const sigset_t& quiet_set) {
  guarded = guarded_set;
  quiet = quiet_set;
}

BlockedSignals::BlockedSignals() { sigprocmask(SIG_BLOCK, &guarded, &saved_); }

BlockedSignals::~BlockedSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void block_guarded_signals() { sigprocmask(SIG_BLOCK, &guarded, nullptr); }

void end_by_default_action(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
  static_cast<void>(raise(number));  // pending while it is blocked, as in its own handler
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::abort();  // not reached: the default action of each signal passed here ends the process
}

void end_by_pending_quiet_signal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    return;
  }
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&quiet, number) == 1 && sigismember(&pending, number) == 1) {
      end_by_default_action(number);
    }
  }
}

void abort_without_handler() { end_by_default_action(SIGABRT); }

}  // namespace varnel
