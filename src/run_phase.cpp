#include "run_phase.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "system_calls.h"

namespace varnel {
namespace {

// Applies `combine` to each signal of the two sets, as the kernel's words where they are
// known: a few instructions, where a loop over every number makes some three hundred calls
// at every start.
template <typename Combine>
sigset_t combined(sigset_t set, const sigset_t& other, Combine combine) {
#if VARNEL_KERNEL_SIGNALS
  std::array<unsigned long, kKernelSignalSetBytes / sizeof(unsigned long)> words{};
  std::array<unsigned long, words.size()> others{};
  std::memcpy(words.data(), &set, kKernelSignalSetBytes);
  std::memcpy(others.data(), &other, kKernelSignalSetBytes);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = combine(words[i], others[i]);
  }
  std::memcpy(&set, words.data(), kKernelSignalSetBytes);
#else
  for (int number = 1; number < NSIG; ++number) {
    const bool in = combine(sigismember(&set, number) == 1 ? 1UL : 0UL,
                            sigismember(&other, number) == 1 ? 1UL : 0UL) != 0;
    if (in) {
      sigaddset(&set, number);
    } else {
      sigdelset(&set, number);
    }
  }
#endif
  return set;
}

sigset_t less(const sigset_t& set, const sigset_t& taken_out) {
  return combined(set, taken_out, [](unsigned long a, unsigned long b) { return a & ~b; });
}

sigset_t plus(const sigset_t& set, const sigset_t& added) {
  return combined(set, added, [](unsigned long a, unsigned long b) { return a | b; });
}

// The distinct masks: kWaiting and kFilesWhole both let every ending signal in.
enum MaskIndex : int { kHoldAll, kCallersOnly, kHoldQuiet, kHoldQuietAndStops, kMaskCount };

constexpr int mask_index(Phase phase) {
  switch (phase) {
    case Phase::kStarting:
      return kHoldAll;
    case Phase::kWaiting:
    case Phase::kFilesWhole:
      return kCallersOnly;
    case Phase::kWriting:
      return kHoldQuiet;
    case Phase::kEnding:
      return kHoldQuietAndStops;
  }
  return kHoldAll;
}

bool started = false;
sigset_t caller_mask;  // valid once started
std::array<sigset_t, kMaskCount> masks;
sigset_t run_held;  // every signal a phase may hold that the caller had not blocked
// Written by the flow and by a handler's end, which never returns to it.
volatile std::sig_atomic_t phase_in_force = static_cast<int>(Phase::kStarting);
volatile std::sig_atomic_t mask_in_force = kHoldAll;  // -1 when not known

bool put_in_force(int index) {
  const sigset_t& wanted = masks[static_cast<std::size_t>(index)];
  if (change_mask(SIG_SETMASK, &wanted, nullptr) == 0) {
    return true;
  }
  // Where a filter refuses whole masks, the run's own signals go in and out one way each.
  const sigset_t let_in = less(run_held, wanted);
  const bool unblocked = change_mask(SIG_UNBLOCK, &let_in, nullptr) == 0;
  return change_mask(SIG_BLOCK, &wanted, nullptr) == 0 && unblocked;
}

void enter_mask(int index) {
  if (!started || mask_in_force == index) {
    return;
  }
  const int error_number = errno;  // a change of phase reports nothing
  mask_in_force = put_in_force(index) ? index : -1;
  errno = error_number;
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

void start_phases(const sigset_t& recorded) {
  const sigset_t ending = ending_signals();
  started = change_mask(SIG_BLOCK, &ending, &caller_mask) == 0;
  phase_in_force = static_cast<int>(Phase::kStarting);
  mask_in_force = kHoldAll;
  if (!started) {
    return;
  }
  const sigset_t quiet = less(ending, recorded);
  masks[kHoldAll] = plus(caller_mask, ending);
  masks[kCallersOnly] = caller_mask;
  masks[kHoldQuiet] = plus(caller_mask, quiet);
  masks[kHoldQuietAndStops] = plus(masks[kHoldQuiet], signal_alone(SIGTTOU));
  run_held = less(plus(ending, signal_alone(SIGTTOU)), caller_mask);
}

void enter_phase(Phase phase) {
  phase_in_force = static_cast<int>(phase);
  enter_mask(mask_index(phase));
}

Phase current_phase() { return static_cast<Phase>(phase_in_force); }

const sigset_t* mask_of(Phase phase) {
  return started ? &masks[static_cast<std::size_t>(mask_index(phase))] : nullptr;
}

bool blocked_by_caller(int number) {
  if (started) {
    return sigismember(&caller_mask, number) == 1;
  }
  // Until the phases start, the mask in force is the caller's.
  sigset_t current;
  sigemptyset(&current);
  return change_mask(SIG_BLOCK, nullptr, &current) == 0 && sigismember(&current, number) == 1;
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
