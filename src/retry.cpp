/*
 * Decides from errno and a count whether a fruitless call is tried again.
 */
#include "retry.h"

namespace varnel {

bool TriesWithoutProgress::retry_after_interruption() {
  if (errno != EINTR) {
    return false;
  }
  if (stop_if_asked()) {
    tries_ = 0;
  }
  return another_try();
}

// From zero, the 99th call returns true, the 100th false.
bool TriesWithoutProgress::another_try() { return ++tries_ < kMaxTriesWithoutProgress; }

}  // namespace varnel
