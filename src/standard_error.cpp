#include "standard_error.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

namespace varnel {
namespace {

// Open unless the start found it closed: parts of the program run without the start
// (the tests of each part) and then write to descriptor 2 as it is.
std::atomic<bool> standard_error_open{true};

// No more than a pipe takes in one piece once poll finds room in it, so a write after
// poll never waits. POSIX promises at least 512 bytes.
constexpr std::size_t kPiece = 512;

std::int64_t now_in_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void check_standard_error() {
  standard_error_open.store(::fcntl(STDERR_FILENO, F_GETFD) != -1, std::memory_order_relaxed);
}

void write_to_standard_error(std::string_view text) {
  if (!standard_error_open.load(std::memory_order_relaxed) || text.empty()) {
    return;
  }
  // Descriptor 2's open file description is the caller's too, so its flags stay as they
  // are: poll bounds the wait instead of O_NONBLOCK. A reader that has gone gives EPIPE
  // rather than SIGPIPE, and a background run writes to its terminal rather than stop.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGTTOU);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  const std::int64_t deadline = now_in_milliseconds() + kMessageWaitLimit;
  std::size_t done = 0;
  while (done < text.size()) {
    const std::int64_t left = deadline - now_in_milliseconds();
    if (left <= 0) {
      return;
    }
    pollfd request{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&request, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0 || (request.revents & POLLOUT) == 0) {
      return;  // no room in time, or nowhere left to report to
    }
    const std::size_t size = text.size() - done < kPiece ? text.size() - done : kPiece;
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace varnel
