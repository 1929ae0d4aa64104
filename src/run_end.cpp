#include "run_end.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "connection.h"
#include "deadline.h"
#include "run_phase.h"
#include "signals.h"
#include "standard_error.h"
#include "system_calls.h"

namespace varnel {
namespace {

// How far the end has come. An end from a handler that comes while the flow secures the
// units takes it over, as the flow cannot be returned to; once the words go, or once a
// handler's end has begun, a later one ends the process without a word more.
enum EndStage : int { kNotEnding, kSecuring, kSpeaking, kFromAHandler };
volatile std::sig_atomic_t end_stage = kNotEnding;

// The file first: the units are secured with the quiet signals and the stops held.
bool secure_units(Securing securing) {
  if (securing == Securing::kFromTheFlow) {
    end_stage = kSecuring;
  }
  enter_phase(Phase::kEnding);
  return close_all_units_quietly(securing);
}

// Every file is whole: a quiet signal that came ends the run here, silently, and one that
// comes while the words wait ends it then.
void say(std::string_view words, Securing securing) {
  if (securing == Securing::kFromTheFlow) {
    end_stage = kSpeaking;
  }
  enter_phase(Phase::kFilesWhole);
  put_deadline_back();
  if (securing == Securing::kFromAHandler) {
    write_to_standard_error_at_once(words);
  } else {
    write_to_standard_error(words);
  }
}

[[noreturn]] void abort_run() {
  stop_deadline();
  abort_without_handler();
}

[[noreturn]] void end_process_by(int number) {
  if (exits_with_status_1(number)) {
    stop_deadline();
    _exit(1);  // the units are closed: no exit-time routine is left to run
  }
  abort_run();
}

[[noreturn]] void end_run_by(int number) {
  // Once a signal with words is taken, a SIGPIPE that the securing's own write raises,
  // where the reader went with the same signal, is no new ending.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  system_calls().sigaction(SIGPIPE, &ignore, nullptr);
  secure_units(Securing::kFromTheFlow);
  say(words_of(number), Securing::kFromTheFlow);
  end_process_by(number);
}

// From a handler, where the flow cannot be returned to: a fault, or the process's own
// abort. Only calls that are safe in a handler. Returns only for the end's own abort,
// which goes on to its default action.
void end_run_from_handler(int number) {
  if (end_stage >= kSpeaking) {
    if (number == SIGABRT) {
      return;  // an abort whose handler could not be taken away first
    }
    abort_run();  // a fault in an end that has spoken
  }
  end_stage = kFromAHandler;
  start_deadline();
  secure_units(Securing::kFromAHandler);
  say(words_of(number), Securing::kFromAHandler);
  abort_run();
}

}  // namespace

void install_signal_handlers() { install_handlers(end_run_from_handler); }

void end_run_if_signal_taken() {
  if (const int number = ending_signal_taken(); number != 0) {
    end_run_by(number);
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

void end_run_after_failure(std::string_view (*compose)(bool all_cut)) {
  const bool all_cut = secure_units(Securing::kFromTheFlow);
  const std::string_view words = compose(all_cut);
  // A write into a pipe whose reader left raised SIGPIPE, held with the quiet signals:
  // the run ends by it, as it always has, now that the file is secured. A signal with
  // words only records that it came: the failure's report goes on.
  say(words, Securing::kFromTheFlow);
  abort_run();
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
