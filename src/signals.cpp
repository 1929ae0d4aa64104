#include "signals.h"

#include <setjmp.h>  // NOLINT(modernize-deprecated-headers): sigsetjmp is POSIX's alone
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "deadline.h"
#include "run_phase.h"
#include "system_calls.h"

namespace varnel {
namespace {

struct HandledSignal {
  int number;
  std::string_view message;  // with its line feed, ready for one write
  bool exits_with_status_1;  // rather than abort
  bool keeps_ignore;         // stays ignored when ignored at start
};

constexpr std::array<HandledSignal, 6> kHandledSignals{{
    {SIGFPE, "Floating Exception\n", false, false},
    {SIGABRT, "IOT Trap\n", false, false},
    {SIGTRAP, "Trace trap\n", false, false},
    {SIGQUIT, "Quit signal\n", false, true},
    {SIGINT, "Interrupt\n", true, true},
    {SIGTERM, "Killed\n", true, false},
}};

// A handler reads and writes only sig_atomic_t flags: not every std::atomic is lock-free
// (a byte's is not on RISC-V, none is on ARMv5).
volatile std::sig_atomic_t taken_signal = 0;
volatile std::sig_atomic_t stop_asked = 0;

// Set from just before call_interruptibly's look to just after its call returns: a
// signal that comes meanwhile leaves the call through `landing`.
volatile std::sig_atomic_t jump_armed = 0;
sigjmp_buf landing;

void (*end_from_handler)(int number) = nullptr;

// Whether `number` was raised where the run stands, so that returning from its handler
// would only come back to it: a fault (a division by zero returns to the division), or
// the process's own SIGABRT, SIGFPE or SIGTRAP (abort() goes on to its default action).
// A signal another process sent, or the terminal's, waits for the flow. Only what the
// kernel fills in is trusted: a sender of sigqueue chooses its si_code and si_pid.
bool raised_where_the_run_stands(int number, const siginfo_t* info) {
  if ((number != SIGFPE && number != SIGABRT && number != SIGTRAP) || info == nullptr) {
    return false;
  }
  if (info->si_code > 0) {
#ifdef SI_KERNEL
    // Linux's own sending, such as an x86 breakpoint's SIGTRAP, which returns past it.
    return info->si_code != SI_KERNEL;
#else
    return true;
#endif
  }
  bool sender_known = info->si_code == SI_USER;
#ifdef SI_TKILL
  sender_known = sender_known || info->si_code == SI_TKILL;  // raise, abort
#endif
  if (!sender_known) {
    return false;  // sigqueue's, whatever pid it names
  }
  // No sender at all: Linux delivers a signal it could not queue (RLIMIT_SIGPENDING) as
  // kill's with no pid, as the run's own abort comes under a limit of 0. It may be the
  // run's own, which cannot wait.
  return info->si_pid == getpid() || info->si_pid == 0;
}

extern "C" void on_ending_signal(int number, siginfo_t* info, void* /*context*/) {
  if (end_from_handler != nullptr && raised_where_the_run_stands(number, info)) {
    end_from_handler(number);
    return;  // the end's own abort, on its way to its default action: never the flow
  }
  // Each handler blocks the others, so the first to come stays the one taken.
  if (taken_signal == 0) {
    taken_signal = number;
    const int error_number = errno;  // the flow may return to a call that set it
    start_deadline();
    errno = error_number;
  }
  if (jump_armed != 0) {
    jump_armed = 0;
    // NOLINTNEXTLINE(cert-err52-cpp): leaves only the seam's call and its thunk, no C++ object
    siglongjmp(landing, 1);
  }
}

// A background write to the terminal: the write returns EINTR and the run stops there.
extern "C" void on_terminal_output_stop(int /*number*/) { stop_asked = 1; }

// Installs `action` for `number`; a signal ignored at start whose ignore is kept gets
// its ignore back, which also drops one that came meanwhile.
void install(int number, const struct sigaction& action, bool keeps_ignore) {
  struct sigaction previous = {};
  if (system_calls().sigaction(number, &action, &previous) == 0 && keeps_ignore &&
      previous.sa_handler == SIG_IGN) {
    system_calls().sigaction(number, &previous, nullptr);
  }
}

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const HandledSignal& handled : kHandledSignals) {
    sigaddset(&set, handled.number);
  }
  return set;
}

// Gives `number` its default action and sends it, unblocked: a stop returns once
// continued. Whether it was sent at its default action.
bool deliver_by_default_action(int number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return system_calls().sigaction(number, &action, nullptr) == 0 &&
         system_calls().raise(number) == 0;
}

const HandledSignal* handled(int number) {
  for (const HandledSignal& entry : kHandledSignals) {
    if (entry.number == number) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

void install_handlers(void (*end_at_once)(int number)) {
  end_from_handler = end_at_once;
  // Blocked first: a signal that comes while the handlers go in waits for them, and one
  // whose ignore is put back is dropped with it.
  const sigset_t handled = handled_set();
  start_phases(handled);
  struct sigaction action = {};
  action.sa_mask = handled;
  action.sa_sigaction = on_ending_signal;
  action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the call it interrupts returns
  for (const HandledSignal& entry : kHandledSignals) {
    install(entry.number, action, entry.keeps_ignore);
  }
  struct sigaction stop = {};
  stop.sa_mask = handled;
  stop.sa_handler = on_terminal_output_stop;
  install(SIGTTOU, stop, true);
  // A write past the limit then fails with EFBIG and is reported like any other.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  system_calls().sigaction(SIGXFSZ, &ignore, nullptr);
}

int ending_signal_taken() { return taken_signal; }

std::string_view words_of(int number) {
  const HandledSignal* entry = handled(number);
  return entry == nullptr ? std::string_view{} : entry->message;
}

bool exits_with_status_1(int number) {
  const HandledSignal* entry = handled(number);
  return entry != nullptr && entry->exits_with_status_1;
}

bool stop_if_asked() {
  if (stop_asked == 0) {
    return false;
  }
  stop_asked = 0;
  struct sigaction own = {};
  if (system_calls().sigaction(SIGTTOU, nullptr, &own) != 0) {
    return false;
  }
  const bool stopped = deliver_by_default_action(SIGTTOU);  // stopped here until continued
  return system_calls().sigaction(SIGTTOU, &own, nullptr) == 0 && stopped;
}

long call_interruptibly(long (*call)(void*), void* context) {
  // Without the mask, which costs a call at every arming: the jump keeps the handler's,
  // and the end that follows puts its own phase's whole mask in force, which differs from
  // that of every phase a call is left in.
  // NOLINTNEXTLINE(cert-err52-cpp): the landing of on_ending_signal's jump
  if (sigsetjmp(landing, 0) != 0) {
    errno = EINTR;
    return -1;
  }
  jump_armed = 1;  // before the look: a signal after it jumps, one before it is seen
  if (taken_signal != 0) {
    jump_armed = 0;
    errno = EINTR;
    return -1;
  }
  const long result = call(context);
  jump_armed = 0;
  return result;
}

void abort_without_handler() {
  deliver_by_default_action(SIGABRT);
  // Reached where SIGABRT is still blocked (a failure before the first open) or the raise
  // failed: abort unblocks it, and its default action ends the process.
  std::abort();
}

}  // namespace varnel
