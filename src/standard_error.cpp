#include "standard_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "signals.h"
#include "system_calls.h"

namespace varnel {
namespace {

// Open until the start finds it closed; a part's own test runs without the start.
bool standard_error_open = true;

// Each write to descriptor 2 as the caller left it is at most 512 bytes, the least PIPE_BUF
// POSIX allows: a pipe takes such a write whole or not at all, and where poll found room
// (Linux reports it only with a page free) it goes in at once, unless another writer took
// the room since.
constexpr std::size_t kPipeAtomicWrite = 512;

// The monotonic clock in milliseconds; -1 when it cannot be read, which ends the wait.
std::int64_t now_in_milliseconds() {
  timespec now{};
  if (system_calls().clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Writes `text` to `fd`, standard error, within the bound; `whole_writes` where one write
// cannot block past it (a regular file, a description that does not block).
void write_within_bound(int fd, bool whole_writes, std::string_view text) {
  const std::int64_t start = now_in_milliseconds();
  std::size_t done = 0;
  while (done < text.size()) {
    const std::int64_t now = now_in_milliseconds();
    if (start < 0 || now < 0) {
      return;
    }
    // Past the bound the run waits no more, but what goes in at once still goes: a run
    // that a busy machine kept from running must not lose a message there is room for.
    const std::int64_t left = start + kMessageWaitLimit - now;
    const bool late = left <= 0;
    pollfd request{fd, POLLOUT, 0};
    const int ready = system_calls().poll(&request, 1, late ? 0 : static_cast<int>(left));
    if (ready < 0 && late) {
      return;  // past the bound, only a write that poll found room for
    }
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      return;  // no room in time; a reader or terminal that has gone fails the write below
    }
    // poll may also fail for want of a descriptor to watch (RLIMIT_NOFILE 0) or of memory:
    // the write is still tried, no larger than a pipe takes at once.
    const std::size_t rest = text.size() - done;
    const std::size_t size = whole_writes || rest < kPipeAtomicWrite ? rest : kPipeAtomicWrite;
    const ssize_t n = system_calls().write_message(fd, text.data() + done, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && !late) {
      continue;  // another writer took the room, or a caller's O_NONBLOCK: poll again
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void check_standard_error() {
  // Only EBADF says closed: a look that fails otherwise must not silence every message.
  standard_error_open = system_calls().descriptor_flags(STDERR_FILENO) != -1 || errno != EBADF;
}

void write_to_standard_error(std::string_view text) {
  if (!standard_error_open || text.empty()) {
    return;
  }
  // A reader that has gone gives EPIPE rather than SIGPIPE, and a background run writes
  // to its terminal rather than stop.
  enter_phase(Phase::kSpeaking);
  // Nothing else bounds a blocking write to a pipe or terminal that another writer filled
  // since poll found room. Opened again through /proc (Linux), it is a description of its
  // own, whose O_NONBLOCK no other writer shares. Elsewhere descriptor 2 is written as it is.
  struct stat status = {};
  const bool regular = system_calls().fstat(STDERR_FILENO, &status) == 0 && S_ISREG(status.st_mode);
  const int own = regular ? -1
                          : system_calls().open("/proc/self/fd/2",
                                                O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  write_within_bound(own >= 0 ? own : STDERR_FILENO, regular || own >= 0, text);
  if (own >= 0) {
    system_calls().close(own);
  }
}

}  // namespace varnel
