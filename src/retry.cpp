#include "retry.h"

namespace varnel {

volatile std::sig_atomic_t terminal_stop_seen = 0;

Interruptions::Interruptions() { terminal_stop_seen = 0; }

bool Interruptions::retry() {
  if (errno != EINTR) {
    return false;
  }
  if (terminal_stop_seen != 0) {
    terminal_stop_seen = 0;
    tries_ = 0;
  }
  return ++tries_ < kMaxInterruptedTries;
}

}  // namespace varnel
