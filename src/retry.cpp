#include "retry.h"

namespace varnel {

bool TriesWithoutProgress::retry() {
  if (errno != EINTR) {
    return false;
  }
  if (stop_if_asked()) {
    tries_ = 0;
  }
  return another_try();
}

bool TriesWithoutProgress::another_try() {
  return ending_signal_taken() == 0 && ++tries_ < kMaxTriesWithoutProgress;
}

}  // namespace varnel
