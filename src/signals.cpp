#include "signals.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <string_view>

#include "connection.h"
#include "signal_mask.h"
#include "standard_error.h"
#include "system_calls.h"

namespace varnel {
namespace {

struct HandledSignal {
  int number;
  std::string_view message;  // with its line feed, ready for one write
  bool exits;                // exit status 1 rather than abort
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

constexpr std::array kQuietEndingSignals{
    SIGHUP,    SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGXCPU, SIGPROF, SIGVTALRM,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// Only async-signal-safe calls from here on. The main flow blocks these signals while it
// changes the output, and each handler blocks them all and SIGTTOU, so the units are
// whole and the last records go out without a stop for job control. The file comes
// first; the words after.
extern "C" void on_ending_signal(int number) {
  close_all_units_quietly();
  for (const HandledSignal& handled : kHandledSignals) {
    if (handled.number != number) {
      continue;
    }
    write_to_standard_error(handled.message);
    if (handled.exits) {
      _exit(1);
    }
    abort_without_handler();
  }
  end_by_default_action(number);
}

// A background write to the terminal stops the run as the default action would; once
// continued, the write returns EINTR instead of starting again, so that the flush can let
// in an ending signal sent while it was stopped (kill %1 sends SIGTERM, then SIGCONT).
extern "C" void on_terminal_output_stop(int number) {
  struct sigaction own {};
  system_calls().sigaction(number, nullptr, &own);
  deliver_by_default_action(number);  // stopped here until continued
  terminal_stop_seen = 1;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  change_mask(SIG_BLOCK, &only, nullptr);  // blocked again, as inside its handler
  system_calls().sigaction(number, &own, nullptr);
}

// Installs `action` for `number` and says whether it stays: a signal ignored at start
// whose ignore is kept gets its ignore back. False too when the call fails.
bool install(int number, const struct sigaction& action, bool keeps_ignore) {
  struct sigaction previous {};
  if (system_calls().sigaction(number, &action, &previous) != 0) {
    return false;
  }
  if (keeps_ignore && previous.sa_handler == SIG_IGN) {
    system_calls().sigaction(number, &previous, nullptr);
    return false;
  }
  return true;
}

template <typename Visit>
void for_each_quiet_signal(Visit visit) {
  for (const int number : kQuietEndingSignals) {
    visit(number);
  }
#ifdef SIGRTMIN
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    visit(number);
  }
#endif
}

}  // namespace

void install_signal_handlers() {
  // Each handler blocks every signal the program may catch, and SIGTTOU, so that the
  // last records go out whole and without a stop for job control. They are blocked too
  // while the handlers go in: a signal that comes meanwhile waits for the set of guarded
  // signals to be complete, and one whose ignore is put back is dropped with it. One
  // call per signal installs its handler and reads what it replaces.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (const HandledSignal& handled : kHandledSignals) {
    add_signal(action.sa_mask, handled.number);
  }
  for_each_quiet_signal([&](int number) { add_signal(action.sa_mask, number); });
  for (int number = first_reserved_signal(); number <= last_reserved_signal(); ++number) {
    add_signal(action.sa_mask, number);
  }
  sigaddset(&action.sa_mask, SIGTTOU);
  action.sa_handler = on_ending_signal;
  // A signal the caller blocked stays blocked all along, so it never ends the run; one
  // pending since before the start must not replace a failure's report either.
  sigset_t caller_blocked;
  sigemptyset(&caller_blocked);
  change_mask(SIG_BLOCK, &action.sa_mask, &caller_blocked);

  sigset_t guarded;
  sigset_t quiet;
  sigemptyset(&guarded);
  sigemptyset(&quiet);
  for (const HandledSignal& handled : kHandledSignals) {
    if (install(handled.number, action, handled.keeps_ignore)) {
      add_signal(guarded, handled.number);
    }
  }
  const auto add_quiet = [&](int number) {
    add_signal(guarded, number);
    if (!has_signal(caller_blocked, number)) {
      add_signal(quiet, number);
    }
  };
  for_each_quiet_signal([&](int number) {
    if (install(number, action, true)) {
      add_quiet(number);
    }
  });
  // SIGTERM always has the handler by now: its record, as the kernel keeps it, serves
  // the reserved signals, which the C library would not set.
  sigset_t reserved;
  sigemptyset(&reserved);
  copy_action_to_reserved(SIGTERM, reserved);
  for (int number = first_reserved_signal(); number <= last_reserved_signal(); ++number) {
    if (has_signal(reserved, number)) {
      add_quiet(number);
    }
  }
  guard_signals(guarded, quiet);

  struct sigaction stop {};
  sigemptyset(&stop.sa_mask);
  stop.sa_handler = on_terminal_output_stop;  // no SA_RESTART: the write must return
  install(SIGTTOU, stop, true);
  // A write past the limit then fails with EFBIG and is reported like any other.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  system_calls().sigaction(SIGXFSZ, &ignore, nullptr);
  change_mask(SIG_SETMASK, &caller_blocked, nullptr);
}

}  // namespace varnel
