#include "run_end.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "connection.h"
#include "signal_mask.h"
#include "signals.h"
#include "standard_error.h"
#include "system_calls.h"

namespace varnel {
namespace {

// The end has begun: an end from a handler that comes during it secures nothing again and
// says nothing more.
volatile std::sig_atomic_t ending = 0;

// The last records go out without a stop for job control.
bool secure_units(Securing securing) {
  ending = 1;
  const sigset_t stops = signal_alone(SIGTTOU);
  change_mask(SIG_BLOCK, &stops, nullptr);
  return close_all_units_quietly(securing);
}

[[noreturn]] void end_process_by(int number) {
  if (exits_with_status_1(number)) {
    _exit(1);  // the units are closed: no exit-time routine is left to run
  }
  abort_without_handler();
}

[[noreturn]] void end_run_by(int number) {
  // Once a signal with words is taken, a SIGPIPE that the securing's own write raises,
  // where the reader went with the same signal, is no new ending.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  system_calls().sigaction(SIGPIPE, &ignore, nullptr);
  secure_units(Securing::kFromTheFlow);
  // Every file is whole: a quiet signal that came ends the run here, silently, and one
  // that comes while the words wait ends it then.
  let_ending_signals_in();
  write_to_standard_error(words_of(number));
  end_process_by(number);
}

// From a handler, where the flow cannot be returned to: a fault, or the process's own
// abort. Only calls that are safe in a handler.
void end_run_from_handler(int number) {
  if (ending != 0) {
    if (number == SIGABRT) {
      return;  // the end's own abort, where its handler could not be taken away: it goes on
    }
    abort_without_handler();
  }
  secure_units(Securing::kFromAHandler);
  write_to_standard_error_at_once(words_of(number));
  abort_without_handler();
}

}  // namespace

void install_signal_handlers() { install_handlers(end_run_from_handler); }

void end_run_if_signal_taken() {
  if (const int number = ending_signal_taken(); number != 0) {
    end_run_by(number);
  }
}

void take_ending_signals() {
  let_ending_signals_in();
  end_run_if_signal_taken();
}

void end_run_after_failure(std::string_view (*compose)(bool all_cut)) {
  const bool all_cut = secure_units(Securing::kFromTheFlow);
  const std::string_view words = compose(all_cut);
  // A write into a pipe whose reader left raised SIGPIPE, held with the quiet signals:
  // the run ends by it, as it always has, now that the file is secured. A signal with
  // words only records that it came: the failure's report goes on.
  let_ending_signals_in();
  write_to_standard_error(words);
  abort_without_handler();
}

void end_run_by_stop(std::string_view code) {
  take_ending_signals();
  if (!code.empty()) {
    write_to_standard_error("STOP ");
    write_to_standard_error(code);
    write_to_standard_error("\n");
  }
  std::exit(0);
}

}  // namespace varnel
