#include "signals.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "output_file.h"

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

// Only async-signal-safe calls from here on: write, the unit closing, _exit, abort.
extern "C" void on_fatal_signal(int number) {
  for (const HandledSignal& handled : kHandledSignals) {
    if (handled.number != number) {
      continue;
    }
    [[maybe_unused]] const ssize_t ignored =
        ::write(STDERR_FILENO, handled.message.data(), handled.message.size());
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
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  // Handlers never nest: a second signal waits, and the first one ends the process.
  action.sa_mask = handled_set();
  for (const HandledSignal& handled : kHandledSignals) {
    struct sigaction previous {};
    sigaction(handled.number, &action, &previous);
    if (handled.keeps_ignore && previous.sa_handler == SIG_IGN) {
      sigaction(handled.number, &previous, nullptr);
    }
  }
}

BlockedSignals::BlockedSignals() {
  const sigset_t set = handled_set();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

BlockedSignals::~BlockedSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void block_handled_signals() {
  const sigset_t set = handled_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void abort_without_handler() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  sigset_t abort_only;
  sigemptyset(&abort_only);
  sigaddset(&abort_only, SIGABRT);
  sigprocmask(SIG_UNBLOCK, &abort_only, nullptr);
  std::abort();
}

}  // namespace varnel
