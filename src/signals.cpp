#include "signals.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <string_view>

#include "output_file.h"
#include "signal_mask.h"
#include "standard_error.h"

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

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const HandledSignal& handled : kHandledSignals) {
    sigaddset(&set, handled.number);
  }
  return set;
}

// Only async-signal-safe calls from here on: write, the unit closing, _exit, abort. The
// main flow blocks these signals while it changes the output, so the units are whole.
extern "C" void on_fatal_signal(int number) {
  for (const HandledSignal& handled : kHandledSignals) {
    if (handled.number != number) {
      continue;
    }
    write_to_standard_error(handled.message);
    close_all_units_quietly();
    if (handled.exits) {
      _exit(1);
    }
    break;
  }
  abort_without_handler();
}

}  // namespace

void install_signal_handlers() {
  const sigset_t set = handled_set();
  guard_signals(set);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  // Handlers never nest: a second signal waits, and the first one ends the process.
  action.sa_mask = set;
  for (const HandledSignal& handled : kHandledSignals) {
    struct sigaction previous {};
    sigaction(handled.number, &action, &previous);
    if (handled.keeps_ignore && previous.sa_handler == SIG_IGN) {
      sigaction(handled.number, &previous, nullptr);
    }
  }
  // A write past the limit then fails with EFBIG and is reported like any other.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace varnel
