#include "signal_mask.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "system_calls.h"

#if VARNEL_KERNEL_SIGNALS
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace varnel {
namespace {

sigset_t empty_set() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

sigset_t guarded = empty_set();
sigset_t quiet = empty_set();

#if VARNEL_KERNEL_SIGNALS
// The kernel's first real-time signal on every Linux architecture.
constexpr int kFirstKernelRealTimeSignal = 32;
using KernelAction = std::array<unsigned char, kKernelActionRoom>;

// Where in a set the word of `number` begins, in bytes.
std::size_t word_offset(int number) {
  return static_cast<std::size_t>(number - 1) / kKernelSignalWordBits * sizeof(unsigned long);
}

unsigned long bit_of(int number) {
  return 1UL << (static_cast<unsigned>(number - 1) % kKernelSignalWordBits);
}

bool read_action(int number, KernelAction& action) {
  action.fill(0);
  return syscall(SYS_rt_sigaction, number, nullptr, action.data(), kKernelSignalSetBytes) == 0;
}
#endif

}  // namespace

void guard_signals(const sigset_t& guarded_set, const sigset_t& quiet_set) {
  guarded = guarded_set;
  quiet = quiet_set;
}

#if VARNEL_KERNEL_SIGNALS
int first_reserved_signal() { return kFirstKernelRealTimeSignal; }
int last_reserved_signal() { return SIGRTMIN - 1; }
#else
int first_reserved_signal() { return 1; }
int last_reserved_signal() { return 0; }
#endif

bool is_reserved_signal(int number) {
  return number >= first_reserved_signal() && number <= last_reserved_signal();
}

void add_signal(sigset_t& set, int number) {
#if VARNEL_KERNEL_SIGNALS
  if (is_reserved_signal(number)) {
    auto* bytes = reinterpret_cast<unsigned char*>(&set) + word_offset(number);
    unsigned long word = 0;
    std::memcpy(&word, bytes, sizeof word);
    word |= bit_of(number);
    std::memcpy(bytes, &word, sizeof word);
    return;
  }
#endif
  sigaddset(&set, number);
}

bool has_signal(const sigset_t& set, int number) {
#if VARNEL_KERNEL_SIGNALS
  if (is_reserved_signal(number)) {
    unsigned long word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&set) + word_offset(number),
                sizeof word);
    return (word & bit_of(number)) != 0;
  }
#endif
  return sigismember(&set, number) == 1;
}

int change_mask(int how, const sigset_t* set, sigset_t* previous) {
  return system_calls().sigprocmask(how, set, previous);
}

void copy_action_to_reserved(int model, sigset_t& taken) {
#if VARNEL_KERNEL_SIGNALS
  KernelAction action;
  if (!read_action(model, action)) {
    return;
  }
  // SIG_DFL is 0 and a fresh process's record holds nothing else: an exec keeps only
  // SIG_IGN, and clears the flags and the mask of every action. Any other record found
  // is put back.
  constexpr KernelAction kDefault{};
  for (int number = first_reserved_signal(); number <= last_reserved_signal(); ++number) {
    KernelAction previous{};
    if (syscall(SYS_rt_sigaction, number, action.data(), previous.data(), kKernelSignalSetBytes) !=
        0) {
      continue;
    }
    if (previous == kDefault) {
      add_signal(taken, number);
    } else {
      syscall(SYS_rt_sigaction, number, previous.data(), nullptr, kKernelSignalSetBytes);
    }
  }
#else
  static_cast<void>(model);
  static_cast<void>(taken);
#endif
}

BlockedSignals::BlockedSignals() { change_mask(SIG_BLOCK, &guarded, &saved_); }

BlockedSignals::~BlockedSignals() { change_mask(SIG_SETMASK, &saved_, nullptr); }

void block_guarded_signals() {
  sigset_t ending = guarded;
  sigaddset(&ending, SIGTTOU);
  change_mask(SIG_BLOCK, &ending, nullptr);
}

void let_pending_signals_in(const sigset_t& mask) {
  sigset_t present;
  // POSIX: a signal that a change of mask unblocks is delivered before the call returns.
  if (change_mask(SIG_SETMASK, &mask, &present) == 0) {
    change_mask(SIG_SETMASK, &present, nullptr);
  }
}

void deliver_by_default_action(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  const bool set =
      !is_reserved_signal(number) && system_calls().sigaction(number, &action, nullptr) == 0;
#if VARNEL_KERNEL_SIGNALS
  if (!set) {
    // The C library refuses a reserved signal, or failed: the kernel takes an all-zero
    // record as the default action on every layout, SIG_DFL being 0. Without it, a
    // handler that ends this way would run again and again.
    constexpr KernelAction kDefault{};
    syscall(SYS_rt_sigaction, number, kDefault.data(), nullptr, kKernelSignalSetBytes);
  }
#else
  static_cast<void>(set);
#endif
  // Pending while it is blocked, as in its own handler.
  static_cast<void>(system_calls().raise(number));
  sigset_t only;
  sigemptyset(&only);
  add_signal(only, number);
  change_mask(SIG_UNBLOCK, &only, nullptr);
}

void end_by_default_action(int number) {
  deliver_by_default_action(number);
  std::abort();  // reached only when the raise failed: the default action ends the process
}

void end_by_pending_quiet_signal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    return;
  }
  for (int number = 1; number < NSIG; ++number) {
    if (has_signal(quiet, number) && has_signal(pending, number)) {
      end_by_default_action(number);
    }
  }
}

void abort_without_handler() { end_by_default_action(SIGABRT); }

}  // namespace varnel
