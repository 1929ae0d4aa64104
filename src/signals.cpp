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
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  change_mask(SIG_BLOCK, &only, nullptr);  // blocked again, as inside its handler
  system_calls().sigaction(number, &own, nullptr);
}

bool ignored_now(int number) {
  struct sigaction current {};
  return system_calls().sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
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
  // A signal the caller blocked stays blocked all along, so it never ends the run; one
  // pending since before the start must not replace a failure's report either.
  sigset_t caller_blocked;
  sigemptyset(&caller_blocked);
  change_mask(SIG_BLOCK, nullptr, &caller_blocked);
  // The set is complete before the first handler can run, so every handler blocks all.
  sigset_t guarded;
  sigset_t quiet;
  sigemptyset(&guarded);
  sigemptyset(&quiet);
  std::array<bool, kHandledSignals.size()> handle{};
  for (std::size_t i = 0; i < kHandledSignals.size(); ++i) {
    const HandledSignal& handled = kHandledSignals[i];
    handle[i] = !(handled.keeps_ignore && ignored_now(handled.number));
    if (handle[i]) {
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
    if (!ignored_now(number)) {
      add_quiet(number);
    }
  });
  // The C library's sigaction refuses its reserved signals even to read them; a fresh
  // process has them at their default action unless its starter ignored them.
  for (int number = first_reserved_signal(); number <= last_reserved_signal(); ++number) {
    if (has_default_action(number)) {
      add_quiet(number);
    }
  }
  guard_signals(guarded, quiet);

  struct sigaction action {};
  action.sa_mask = guarded;
  sigaddset(&action.sa_mask, SIGTTOU);
  action.sa_handler = on_ending_signal;
  for (std::size_t i = 0; i < kHandledSignals.size(); ++i) {
    if (handle[i]) {
      system_calls().sigaction(kHandledSignals[i].number, &action, nullptr);
    }
  }
  for_each_quiet_signal([&](int number) {
    if (has_signal(guarded, number)) {
      system_calls().sigaction(number, &action, nullptr);
    }
  });
  // SIGTERM always has the handler by now: its record, as the kernel keeps it, serves
  // the guarded reserved signals, which the C library would not set.
  copy_action_to_reserved(SIGTERM, guarded);
  if (!ignored_now(SIGTTOU)) {
    struct sigaction stop {};
    sigemptyset(&stop.sa_mask);
    stop.sa_handler = on_terminal_output_stop;  // no SA_RESTART: the write must return
    system_calls().sigaction(SIGTTOU, &stop, nullptr);
  }
  // A write past the limit then fails with EFBIG and is reported like any other.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  system_calls().sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace varnel
