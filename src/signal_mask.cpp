#include "signal_mask.h"

#include <cstring>
#include <initializer_list>

#include "system_calls.h"

namespace varnel {
namespace {

bool ending_blocked = false;
sigset_t caller_mask;  // valid once ending_blocked

}  // namespace

sigset_t ending_signals() {
  sigset_t set;
  sigfillset(&set);
#if VARNEL_KERNEL_SIGNALS
  // sigfillset leaves out the signals the C library keeps for itself; the kernel's mask
  // call takes them.
  std::memset(&set, 0xff, kKernelSignalSetBytes);
#endif
  for (const int kept_out : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGILL, SIGSYS, SIGCHLD, SIGCONT,
                             SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGXFSZ}) {
    sigdelset(&set, kept_out);
  }
  return set;
}

void block_ending_signals() {
  const sigset_t ending = ending_signals();
  ending_blocked = change_mask(SIG_BLOCK, &ending, &caller_mask) == 0;
}

const sigset_t* wait_mask() { return ending_blocked ? &caller_mask : nullptr; }

void let_ending_signals_in() {
  if (ending_blocked) {
    change_mask(SIG_SETMASK, &caller_mask, nullptr);
  }
}

SignalsLetIn::SignalsLetIn(const sigset_t* mask) {
  if (ending_blocked && mask != nullptr) {
    let_in_ = change_mask(SIG_SETMASK, mask, &saved_) == 0;
  }
}

SignalsLetIn::~SignalsLetIn() {
  if (let_in_) {
    change_mask(SIG_SETMASK, &saved_, nullptr);
  }
}

void let_signals_in_for_an_instant(const sigset_t* mask) { const SignalsLetIn instant(mask); }

sigset_t signal_alone(int number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  return set;
}

int change_mask(int how, const sigset_t* set, sigset_t* previous) {
  return system_calls().sigprocmask(how, set, previous);
}

}  // namespace varnel
