#include "signal_mask.h"

#include <cstdlib>

namespace varnel {
namespace {

sigset_t guarded = [] {
  sigset_t set;
  sigemptyset(&set);
  return set;
}();

}  // namespace

void guard_signals(const sigset_t& set) { guarded = set; }

BlockedSignals::BlockedSignals() { sigprocmask(SIG_BLOCK, &guarded, &saved_); }

BlockedSignals::~BlockedSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void block_guarded_signals() { sigprocmask(SIG_BLOCK, &guarded, nullptr); }

void abort_without_handler() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  sigset_t abort_only;
  sigemptyset(&abort_only);
  sigaddset(&abort_only, SIGABRT);
  sigprocmask(SIG_UNBLOCK, &abort_only, nullptr);
  std::abort();
}

}  // namespace varnel
