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
// changes the output, and each handler blocks them all, so the units are whole. The file
// comes first; the words after.
extern "C" void on_handled_signal(int number) {
  close_all_units_quietly();
  for (const HandledSignal& handled : kHandledSignals) {
    if (handled.number != number) {
      continue;
    }
    write_to_standard_error(handled.message);
    if (handled.exits) {
      _exit(1);
    }
    break;
  }
  abort_without_handler();
}

extern "C" void on_quiet_signal(int number) {
  close_all_units_quietly();
  end_by_default_action(number);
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
      sigaddset(&guarded, handled.number);
    }
  }
  for_each_quiet_signal([&](int number) {
    if (!ignored_now(number)) {
      sigaddset(&guarded, number);
      sigaddset(&quiet, number);
    }
  });
  guard_signals(guarded, quiet);

  struct sigaction action {};
  action.sa_mask = guarded;
  action.sa_handler = on_handled_signal;
  for (std::size_t i = 0; i < kHandledSignals.size(); ++i) {
    if (handle[i]) {
      system_calls().sigaction(kHandledSignals[i].number, &action, nullptr);
    }
  }
  action.sa_handler = on_quiet_signal;
  for_each_quiet_signal([&](int number) {
    if (sigismember(&quiet, number) == 1) {
      system_calls().sigaction(number, &action, nullptr);
    }
  });
  // A write past the limit then fails with EFBIG and is reported like any other.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  system_calls().sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace varnel
