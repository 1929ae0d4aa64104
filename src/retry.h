// The retry of calls that made no progress: a bounded number of tries in a row, so that a
// storm of interruptions or a call that keeps failing for now ends in a reported failure
// rather than a hang; and none once an ending signal has come, so that the run ends.
#pragma once

#include <cerrno>

#include "signals.h"

namespace varnel {

// At most this many tries of one call in a row that make no progress; a stop for job
// control is no try, and the count starts again after it.
inline constexpr int kMaxTriesWithoutProgress = 100;

// Counts the tries of one call in a row that made no progress.
class TriesWithoutProgress {
 public:
  // Whether the call that just failed may be tried again: errno says it was interrupted,
  // and not too often in a row. Where the interruption was a stop for job control, it
  // stops the run first, as the default action would, until continued. Its caller looks
  // for an ending signal before each try.
  bool retry_after_interruption();

  // Whether one more try without progress is within the bound: for a call that found no
  // room and waited for it.
  bool another_try();

  // The call made progress: the count starts again.
  void reset() { tries_ = 0; }

 private:
  int tries_ = 0;
};

// Calls `call`, a call that may wait, interruptibly (signals.h) until it succeeds or
// fails otherwise than by an interruption retry_after_interruption() takes; an ending signal that
// comes at any instant ends it with EINTR, and no call is made once one has come. `call` returns a
// negative value with errno set on failure, as system calls do.
template <typename Call>
auto retry_interrupted(Call call) {
  TriesWithoutProgress interruptions;
  for (;;) {
    const long result = interruptibly(call);
    if (result >= 0 || ending_signal_taken() != 0 || !interruptions.retry_after_interruption()) {
      return static_cast<decltype(call())>(result);
    }
  }
}

}  // namespace varnel
