#include "signal_mask.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "system_calls.h"

namespace varnel {
namespace {

bool ending_blocked = false;
sigset_t caller_mask;  // valid once ending_blocked
// What the run blocked, the caller had not: all the ending signals, the quiet ones, the
// recorded ones.
sigset_t all_blocked;
sigset_t quiet_blocked;
sigset_t recorded_blocked;
bool quiet_held = false;
bool recorded_held = false;

// Only SIG_BLOCK and SIG_UNBLOCK: each changes the run's own signals and nothing else,
// so no mask the run saved can be put back over one the caller changed since, and one
// kind of request failing does not hold every let-in.
bool change_run_mask(int how, const sigset_t& set) { return change_mask(how, &set, nullptr) == 0; }

// `set` less the signals of `taken_out`.
sigset_t less(sigset_t set, const sigset_t& taken_out) {
#if VARNEL_KERNEL_SIGNALS
  // The kernel's words, as the mask call hands them over: a few instructions, where the
  // loop below makes some three hundred calls at every start.
  std::array<unsigned long, kKernelSignalSetBytes / sizeof(unsigned long)> words{};
  std::array<unsigned long, words.size()> out{};
  std::memcpy(words.data(), &set, kKernelSignalSetBytes);
  std::memcpy(out.data(), &taken_out, kKernelSignalSetBytes);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] &= ~out[i];
  }
  std::memcpy(&set, words.data(), kKernelSignalSetBytes);
#else
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&taken_out, number) == 1) {
      sigdelset(&set, number);
    }
  }
#endif
  return set;
}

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

void block_ending_signals(const sigset_t& recorded) {
  const sigset_t ending = ending_signals();
  ending_blocked = change_mask(SIG_BLOCK, &ending, &caller_mask) == 0;
  if (!ending_blocked) {
    return;
  }
  all_blocked = less(ending, caller_mask);
  quiet_blocked = less(all_blocked, recorded);
  recorded_blocked = less(recorded, caller_mask);
  quiet_held = true;
  recorded_held = true;
}

const sigset_t* wait_mask() { return ending_blocked ? &caller_mask : nullptr; }

bool blocked_by_caller(int number) {
  if (ending_blocked) {
    return sigismember(&caller_mask, number) == 1;
  }
  // Until the run blocks its own, the mask in force is the caller's.
  sigset_t current;
  sigemptyset(&current);
  return change_mask(SIG_BLOCK, nullptr, &current) == 0 && sigismember(&current, number) == 1;
}

void let_ending_signals_in() {
  if (recorded_held && quiet_held) {  // one call where one does
    if (change_run_mask(SIG_UNBLOCK, all_blocked)) {
      recorded_held = false;
      quiet_held = false;
    }
  }
  if (recorded_held && change_run_mask(SIG_UNBLOCK, recorded_blocked)) {
    recorded_held = false;
  }
  if (quiet_held && change_run_mask(SIG_UNBLOCK, quiet_blocked)) {
    quiet_held = false;
  }
}

void hold_quiet_signals() {
  if (ending_blocked && !quiet_held && change_run_mask(SIG_BLOCK, quiet_blocked)) {
    quiet_held = true;
  }
}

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
