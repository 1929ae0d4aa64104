#include "signals.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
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

// Each handler blocks the others, so the first to come stays the one taken.
extern "C" void on_ending_signal(int number) {
  if (taken_signal == 0) {
    taken_signal = number;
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

[[noreturn]] void end_run_by(int number) {
  // The last records go out without a stop for job control.
  const sigset_t stops = signal_alone(SIGTTOU);
  change_mask(SIG_BLOCK, &stops, nullptr);
  close_all_units_quietly();
  // Every file is whole: a quiet signal that came ends the run here, silently, and one
  // that comes while the message waits ends it then.
  let_ending_signals_in();
  for (const HandledSignal& handled : kHandledSignals) {
    if (handled.number == number) {
      write_to_standard_error(handled.message);
      if (handled.exits_with_status_1) {
        _exit(1);  // the units are closed: no exit-time routine is left to run
      }
    }
  }
  abort_without_handler();
}

}  // namespace

void install_signal_handlers() {
  // Blocked first: a signal that comes while the handlers go in waits for them, and one
  // whose ignore is put back is dropped with it.
  const sigset_t handled = handled_set();
  block_ending_signals(handled);
  struct sigaction action = {};
  action.sa_mask = handled;
  action.sa_handler = on_ending_signal;  // no SA_RESTART: the call it interrupts returns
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

void end_run_if_signal_taken() {
  if (const int number = ending_signal_taken(); number != 0) {
    end_run_by(number);
  }
}

void take_ending_signals() {
  let_ending_signals_in();
  end_run_if_signal_taken();
}

void abort_without_handler() {
  deliver_by_default_action(SIGABRT);
  // Reached where SIGABRT is still blocked (a failure before the first open) or the raise
  // failed: abort unblocks it, and its default action ends the process.
  std::abort();
}

}  // namespace varnel
