#include "signals.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "connection.h"
#include "retry.h"
#include "signal_mask.h"
#include "standard_error.h"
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

// Gives `number` its default action and delivers it now, whatever the mask: a stop
// returns once continued, with `number` unblocked and at its default action.
void deliver_by_default_action(int number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (system_calls().sigaction(number, &action, nullptr) != 0) {
    // Without the default action a handler that ends this way would run again and again.
    posix_system_calls().sigaction(number, &action, nullptr);
  }
  static_cast<void>(system_calls().raise(number));  // pending while blocked, as in its handler
  const sigset_t only = signal_alone(number);
  change_mask(SIG_UNBLOCK, &only, nullptr);
}

// Only async-signal-safe calls from here on.
// A handler runs only where the run waits, so it finds every unit whole.
// It blocks every ending signal and SIGTTOU: the last records go out without a stop.
// The file comes first; the words after.
extern "C" void on_ending_signal(int number) {
  close_all_units_quietly();
  for (const HandledSignal& handled : kHandledSignals) {
    if (handled.number == number) {
      write_to_standard_error(handled.message);
      if (handled.exits_with_status_1) {
        _exit(1);
      }
    }
  }
  abort_without_handler();
}

// A background write to the terminal stops the run as the default action would. Once
// continued, the write returns EINTR, and the flush lets the ending signals in before it
// writes again: kill %1 sends SIGTERM, then SIGCONT.
extern "C" void on_terminal_output_stop(int number) {
  struct sigaction own = {};
  system_calls().sigaction(number, nullptr, &own);
  deliver_by_default_action(number);  // stopped here until continued
  terminal_stop_seen = 1;
  const sigset_t only = signal_alone(number);
  change_mask(SIG_BLOCK, &only, nullptr);  // blocked again, as inside its handler
  system_calls().sigaction(number, &own, nullptr);
}

// Installs `action` for `number`; a signal ignored at start whose ignore is kept gets
// its ignore back.
void install(int number, const struct sigaction& action, bool keeps_ignore) {
  struct sigaction previous = {};
  if (system_calls().sigaction(number, &action, &previous) == 0 && keeps_ignore &&
      previous.sa_handler == SIG_IGN) {
    system_calls().sigaction(number, &previous, nullptr);
  }
}

}  // namespace

void install_signal_handlers() {
  // Blocked first: a signal that comes while the handlers go in waits for them, and one
  // whose ignore is put back is dropped with it.
  block_ending_signals();
  struct sigaction action = {};
  action.sa_mask = ending_signals();
  sigaddset(&action.sa_mask, SIGTTOU);
  action.sa_handler = on_ending_signal;
  for (const HandledSignal& handled : kHandledSignals) {
    install(handled.number, action, handled.keeps_ignore);
  }
  struct sigaction stop = {};
  sigemptyset(&stop.sa_mask);
  stop.sa_handler = on_terminal_output_stop;  // no SA_RESTART: the write must return
  install(SIGTTOU, stop, true);
  // A write past the limit then fails with EFBIG and is reported like any other.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  system_calls().sigaction(SIGXFSZ, &ignore, nullptr);
}

void let_quiet_signals_in() {
  const sigset_t* waiting = wait_mask();
  if (waiting == nullptr) {
    return;  // nothing was blocked: a quiet signal has ended the run already
  }
  sigset_t quiet_only = *waiting;
  for (const HandledSignal& handled : kHandledSignals) {
    sigaddset(&quiet_only, handled.number);
  }
  sigaddset(&quiet_only, SIGTTOU);
  let_signals_in_for_an_instant(&quiet_only);
}

void abort_without_handler() {
  deliver_by_default_action(SIGABRT);
  std::abort();  // reached only when the raise failed: the default action ends the process
}

}  // namespace varnel
