#include "standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "system_calls.h"

namespace varnel {
namespace {

// Open unless the start found it closed: parts of the program run without the start
// (the tests of each part) and then write to descriptor 2 as it is.
std::atomic<bool> standard_error_open{true};

}  // namespace

void check_standard_error() {
  standard_error_open.store(::fcntl(STDERR_FILENO, F_GETFD) != -1, std::memory_order_relaxed);
}

void write_to_standard_error(std::string_view text) {
  if (!standard_error_open.load(std::memory_order_relaxed)) {
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = retry_interrupted(
        [&] { return ::write(STDERR_FILENO, text.data() + done, text.size() - done); });
    if (n <= 0) {
      return;  // nowhere left to report to
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace varnel
