// The retry of interrupted calls: a bounded number of tries in a row, so that a storm of
// interruptions ends in a reported failure rather than a hang.
#pragma once

#include <cerrno>
#include <csignal>

namespace varnel {

// A terminal stop is no failure: the count starts again after each.
inline constexpr int kMaxInterruptedTries = 100;

// Set by the handler of a terminal stop once the run is continued.
extern volatile std::sig_atomic_t terminal_stop_seen;

// Counts the interruptions of one call in a row.
class Interruptions {
 public:
  Interruptions();

  // Whether the call that just failed may be tried again: errno says it was interrupted,
  // and not too often in a row.
  bool retry();

  // The call made progress: the count starts again.
  void reset() { tries_ = 0; }

 private:
  int tries_ = 0;
};

// Calls `call` until it succeeds or fails otherwise than by too many interruptions.
// `call` returns a negative value with errno set on failure, as system calls do.
template <typename Call>
auto retry_interrupted(Call call) {
  Interruptions interruptions;
  auto result = call();
  while (result < 0 && interruptions.retry()) {
    result = call();
  }
  return result;
}

}  // namespace varnel
