#include "signals.h"

#include <setjmp.h>  // NOLINT(modernize-deprecated-headers): sigsetjmp is POSIX's alone
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "connection.h"
#include "standard_error.h"
#include "system_calls.h"

// The kernel may hand a handler a frame that is not aligned as the ABI says (qemu-user
// does on x86): a handler on x86 aligns its own.
#if defined(__i386__) || defined(__x86_64__)
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): an attribute that only x86 has
#define VARNEL_SIGNAL_HANDLER [[gnu::force_align_arg_pointer]]
#else
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define VARNEL_SIGNAL_HANDLER
#endif

namespace varnel {
namespace {

struct RecordedSignal {
  int number;
  std::string_view words;    // with their line feed, ready for one write
  bool exits_with_status_1;  // rather than abort
  bool keeps_ignore;         // stays ignored when ignored at start
};

constexpr std::array<RecordedSignal, 6> kRecordedSignals{{
    {SIGFPE, "Floating Exception\n", false, false},
    {SIGABRT, "IOT Trap\n", false, false},
    {SIGTRAP, "Trace trap\n", false, false},
    {SIGQUIT, "Quit signal\n", false, true},
    {SIGINT, "Interrupt\n", true, true},
    {SIGTERM, "Killed\n", true, false},
}};

const RecordedSignal* recorded(int number) {
  for (const RecordedSignal& entry : kRecordedSignals) {
    if (entry.number == number) {
      return &entry;
    }
  }
  return nullptr;
}

sigset_t set_of(std::initializer_list<int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : numbers) {
    sigaddset(&set, number);
  }
  return set;
}

// `set` with `other`'s signals added or taken out, as the kernel's words where they are
// known: sigaddset refuses the signals the C library keeps for itself.
sigset_t combined(sigset_t set, const sigset_t& other, bool add) {
#if VARNEL_KERNEL_SIGNALS
  std::array<unsigned long, kKernelSignalSetBytes / sizeof(unsigned long)> words{};
  std::array<unsigned long, words.size()> others{};
  std::memcpy(words.data(), &set, kKernelSignalSetBytes);
  std::memcpy(others.data(), &other, kKernelSignalSetBytes);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = add ? words[i] | others[i] : words[i] & ~others[i];
  }
  std::memcpy(&set, words.data(), kKernelSignalSetBytes);
#else
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&other, number) == 1 && add) {
      sigaddset(&set, number);
    } else if (sigismember(&other, number) == 1) {
      sigdelset(&set, number);
    }
  }
#endif
  return set;
}

// Every signal that can end the process and come from outside: the full set less SIGKILL,
// SIGSTOP, the signals a fault raises, the job-control and harmless ones, and SIGXFSZ.
sigset_t ending_signals() {
  sigset_t set;
  sigfillset(&set);
#if VARNEL_KERNEL_SIGNALS
  std::memset(&set, 0xff, kKernelSignalSetBytes);  // the C library's own signals too
#endif
  for (const int kept_out : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGILL, SIGSYS, SIGCHLD, SIGCONT,
                             SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGXFSZ}) {
    sigdelset(&set, kept_out);
  }
  return set;
}

// The mask state. Outside a handler, the kernel's mask is that of `phase_in_force`, or
// kUnknownPhase, which no phase is: a landing sets it so, as the handler's mask is in force
// there, and so does a mask call that failed.
constexpr int kUnknownPhase = -1;
bool started = false;
sigset_t caller_mask;
std::array<sigset_t, 4> holding_masks;  // the phases that hold more than the caller's
sigset_t& mask(Phase phase) {
  switch (phase) {
    case Phase::kWaiting:
    case Phase::kFilesWhole:
      return caller_mask;
    case Phase::kStarting:
      return holding_masks[0];
    case Phase::kWriting:
      return holding_masks[1];
    case Phase::kEnding:
      return holding_masks[2];
    case Phase::kSpeaking:
      break;
  }
  return holding_masks[3];
}
volatile std::sig_atomic_t phase_in_force = kUnknownPhase;

// The signal state. A handler reads and writes only sig_atomic_t flags: not every
// std::atomic is lock-free (a byte's is not on RISC-V, none is on ARMv5).
volatile std::sig_atomic_t taken_signal = 0;
volatile std::sig_atomic_t stop_asked = 0;
volatile std::sig_atomic_t jump_armed = 0;  // from call_interruptibly's look to its return
sigjmp_buf landing;

// How far the end has come: an end from a handler that comes while the flow secures takes
// it over, as the flow cannot be returned to; once the words go, or once a handler's end
// has begun, a later one ends the process without a word more.
enum EndStage : int { kNotEnding, kSecuring, kSpeaking, kFromAHandler };
volatile std::sig_atomic_t end_stage = kNotEnding;

bool put_in_force(const sigset_t& wanted) {
  if (system_calls().sigprocmask(SIG_SETMASK, &wanted, nullptr) == 0) {
    return true;
  }
  // Where a filter refuses whole masks, the run's own signals go in and out one way each.
  // Every wanted mask holds the caller's, so what the caller blocked is never let in.
  const sigset_t run_held = combined(ending_signals(), set_of({SIGPIPE, SIGTTOU}), true);
  const sigset_t let_in = combined(run_held, wanted, false);
  const bool unblocked = system_calls().sigprocmask(SIG_UNBLOCK, &let_in, nullptr) == 0;
  return system_calls().sigprocmask(SIG_BLOCK, &wanted, nullptr) == 0 && unblocked;
}

void start_phases() {
  const sigset_t ending = ending_signals();
  started = system_calls().sigprocmask(SIG_BLOCK, &ending, &caller_mask) == 0;
  if (!started) {
    return;
  }
  sigset_t quiet = ending;
  for (const RecordedSignal& entry : kRecordedSignals) {
    sigdelset(&quiet, entry.number);
  }
  mask(Phase::kStarting) = combined(caller_mask, ending, true);
  mask(Phase::kWriting) = combined(caller_mask, quiet, true);
  mask(Phase::kEnding) = combined(mask(Phase::kWriting), set_of({SIGTTOU}), true);
  mask(Phase::kSpeaking) = combined(caller_mask, set_of({SIGPIPE, SIGTTOU}), true);
  phase_in_force = static_cast<int>(Phase::kStarting);
}

// Whether `number` was raised where the run stands, so that returning from its handler would
// only come back to it: a fault (a division by zero returns to the division), or the run's
// own SIGABRT, SIGFPE or SIGTRAP (abort() goes on to its default action). Only what the kernel
// fills in is trusted, and never a sender it could not name: a signal from a parent PID
// namespace comes with pid 0, as one that RLIMIT_SIGPENDING kept from being queued does.
bool raised_where_the_run_stands(int number, const siginfo_t* info) {
  if ((number != SIGFPE && number != SIGABRT && number != SIGTRAP) || info == nullptr) {
    return false;
  }
  if (info->si_code > 0) {
#ifdef SI_KERNEL
    return info->si_code != SI_KERNEL;  // an x86 breakpoint's SIGTRAP returns past it
#else
    return true;
#endif
  }
  bool sent_by_kill = info->si_code == SI_USER;
#ifdef SI_TKILL
  sent_by_kill = sent_by_kill || info->si_code == SI_TKILL;  // raise, abort
#endif
  return sent_by_kill && info->si_pid == getpid();  // a sigqueue sender chooses its si_code
}

[[noreturn]] void end_run(int number, std::string_view (*compose)(bool), Securing securing);

// Gives `number` its default action and sends it: a stop returns once continued.
bool deliver_by_default_action(int number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return system_calls().sigaction(number, &action, nullptr) == 0 &&
         system_calls().raise(number) == 0;
}

[[noreturn]] void abort_without_handler() {
  const sigset_t abort_alone = set_of({SIGABRT});
  system_calls().sigprocmask(SIG_UNBLOCK, &abort_alone, nullptr);
  if (deliver_by_default_action(SIGABRT)) {
    // Sent at its default action, and still here: the kernel drops the signals that a PID
    // namespace's first process sends itself so. The status is the one a shell gives its end.
    _exit(128 + SIGABRT);
  }
  std::abort();  // the calls failed: the C library's own
}

extern "C" VARNEL_SIGNAL_HANDLER void on_recorded_signal(int number, siginfo_t* info,
                                                         void* /*context*/) {
  if (raised_where_the_run_stands(number, info)) {
    if (end_stage >= kSpeaking) {
      if (number == SIGABRT) {
        return;  // the end's own abort, whose handler could not be taken away first
      }
      abort_without_handler();  // a fault in an end that has spoken
    }
    end_run(number, nullptr, Securing::kFromAHandler);
  }
  // Each handler blocks the others, so the first to come stays the one taken.
  if (taken_signal == 0) {
    taken_signal = number;
  }
  if (jump_armed != 0) {
    jump_armed = 0;
    // NOLINTNEXTLINE(cert-err52-cpp): leaves only the seam's call and its thunk, no C++ object
    siglongjmp(landing, 1);
  }
}

// A background write to the terminal: the write returns EINTR and the run stops there.
extern "C" VARNEL_SIGNAL_HANDLER void on_terminal_output_stop(int /*number*/) { stop_asked = 1; }

// Installs `action` for `number`; a signal ignored at start whose ignore is kept gets its
// ignore back, which also drops one that came meanwhile.
void install(int number, const struct sigaction& action, bool keeps_ignore) {
  struct sigaction previous = {};
  if (system_calls().sigaction(number, &action, &previous) == 0 && keeps_ignore &&
      previous.sa_handler == SIG_IGN) {
    system_calls().sigaction(number, &previous, nullptr);
  }
}

void ignore(int number) {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  system_calls().sigaction(number, &action, nullptr);
}

// The one end. The file first: the units secured with the quiet signals and the stops held;
// then every ending signal comes in, so a quiet one that came ends the run here, silently;
// then the words; then the process's end. No handler jumps into the flow once it has begun.
[[noreturn]] void end_run(int number, std::string_view (*compose)(bool), Securing securing) {
  jump_armed = 0;
  const bool from_a_handler = securing == Securing::kFromAHandler;
  end_stage = from_a_handler ? kFromAHandler : kSecuring;
  enter_phase(Phase::kEnding);
  const bool all_cut = close_all_units_quietly(securing);
  if (!from_a_handler) {
    end_stage = kSpeaking;
  }
  enter_phase(Phase::kFilesWhole);
  const RecordedSignal* signal = recorded(number);
  write_to_standard_error(compose != nullptr ? compose(all_cut) : signal->words);
  if (compose == nullptr && signal->exits_with_status_1) {
    _exit(1);  // the units are closed: no exit-time routine is left to run
  }
  abort_without_handler();
}

}  // namespace

void install_signal_handlers() {
  // Blocked first: a signal that comes while the handlers go in waits for them, and one
  // whose ignore is put back is dropped with it.
  start_phases();
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  for (const RecordedSignal& entry : kRecordedSignals) {
    sigaddset(&action.sa_mask, entry.number);
  }
  action.sa_sigaction = on_recorded_signal;
  action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the call it interrupts returns
  for (const RecordedSignal& entry : kRecordedSignals) {
    install(entry.number, action, entry.keeps_ignore);
  }
  action.sa_handler = on_terminal_output_stop;
  action.sa_flags = 0;
  install(SIGTTOU, action, true);
  ignore(SIGXFSZ);  // a write past the limit then fails with EFBIG, and is reported
}

void enter_phase(Phase phase) {
  const int error_number = errno;  // a change of phase reports nothing
  if (!started) {
    if (phase == Phase::kSpeaking) {  // the words are written by the tests of their own too
      const sigset_t held = set_of({SIGPIPE, SIGTTOU});
      system_calls().sigprocmask(SIG_BLOCK, &held, nullptr);
    }
  } else if (phase_in_force != static_cast<int>(phase)) {
    const bool set = put_in_force(mask(phase));
    phase_in_force = set ? static_cast<int>(phase) : kUnknownPhase;
  }
  errno = error_number;
}

const sigset_t* mask_of(Phase phase) { return started ? &mask(phase) : nullptr; }

int ending_signal_taken() { return taken_signal; }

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
  // Without the mask, which would cost a call at every arming: the landing leaves the
  // handler's in force, and says so.
  // NOLINTNEXTLINE(cert-err52-cpp): the landing of on_recorded_signal's jump
  if (sigsetjmp(landing, 0) != 0) {
    phase_in_force = kUnknownPhase;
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

void end_run_if_signal_taken() {
  if (const int number = taken_signal; number != 0) {
    // A SIGPIPE that the securing's own write raises, where the reader went with the same
    // signal, is no new ending.
    ignore(SIGPIPE);
    end_run(number, nullptr, Securing::kFromTheFlow);
  }
}

void end_run_if_failed_by_signal(int error_number) {
  if (error_number == EINTR || error_number == EPIPE) {
    end_run_if_signal_taken();
  }
}

void end_by_any_signal_that_came() {
  enter_phase(Phase::kFilesWhole);
  end_run_if_signal_taken();
}

// A write into a pipe whose reader left raised SIGPIPE, held with the quiet signals: the
// run ends by it once the file is secured, before the words.
void end_run_after_failure(std::string_view (*compose)(bool all_cut)) {
  end_run(0, compose, Securing::kFromTheFlow);
}

void end_run_by_stop(std::string_view code) {
  end_by_any_signal_that_came();
  if (!code.empty()) {
    write_to_standard_error("STOP ");
    write_to_standard_error(code);
    write_to_standard_error("\n");
  }
  std::exit(0);
}

}  // namespace varnel
