// The one seam through which the output file and the signal set-up reach the operating
// system.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>

namespace varnel {

// The calls the output file, the signal set-up and the messages make, with POSIX
// meanings; `fcntl` takes one int argument. Every entry must be async-signal-safe, because the
// signal handlers close the output through it too.
struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* status);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* status);
  int (*fcntl)(int fd, int command, int argument);
  int (*sigaction)(int number, const struct sigaction* action, struct sigaction* previous);
  int (*poll)(pollfd* requests, nfds_t count, int timeout);
};

// The calls in force; the real POSIX ones unless a test replaced them.
const SystemCalls& system_calls();

// Replaces the calls in force; `calls` must outlive every later use. For tests.
void use_system_calls(const SystemCalls& calls);

// The real POSIX calls.
const SystemCalls& posix_system_calls();

// An interrupted call is tried again, a bounded number of times, so that a storm of
// interruptions ends in a reported failure rather than a hang. `call` returns a negative
// value with errno set on failure, as system calls do.
inline constexpr int kMaxInterruptedTries = 100;

template <typename Call>
auto retry_interrupted(Call call) {
  auto result = call();
  for (int tries = 1; result < 0 && errno == EINTR && tries < kMaxInterruptedTries; ++tries) {
    result = call();
  }
  return result;
}

}  // namespace varnel
