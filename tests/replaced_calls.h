// The program's system calls replaced in a test's child: a few entries changed, or every
// entry behind a hook.
#pragma once

#include "system_calls.h"

#include <functional>

namespace varnel::testing {

// The entries of SystemCalls, in their order; kNone is no call at all.
enum class Call {
  kNone,
  // The output file's.
  kOpen,
  kWrite,
  kFtruncate,
  kFstat,
  kClose,
  kStat,
  kFcntl,
  kLseek,
  kPpoll,
  // The signals' and the messages'.
  kSigaction,
  kSigprocmask,
  kRaise,
  kDescriptorFlags,
  kPoll,
  kWriteMessage,
  kClockGettime,
};

// The entry's name in SystemCalls, such as "write_message".
const char* name_of(Call call);

// Puts in force, for the rest of the calling process, the real calls with the entries
// that `replace` changes.
void use_calls_replaced(const std::function<void(SystemCalls&)>& replace);

// The real calls, each first passing its name to `Before`: where that returns true, the
// entry returns -1 with the errno `Before` left, and makes no call.
template <bool (*Before)(Call)>
SystemCalls calls_behind() {
  return {
      [](const char* path, int flags, mode_t mode) {
        return Before(Call::kOpen) ? -1 : posix_system_calls().open(path, flags, mode);
      },
      [](int fd, const void* data, size_t size) -> ssize_t {
        return Before(Call::kWrite) ? -1 : posix_system_calls().write(fd, data, size);
      },
      [](int fd, off_t length) {
        return Before(Call::kFtruncate) ? -1 : posix_system_calls().ftruncate(fd, length);
      },
      [](int fd, struct stat* status) {
        return Before(Call::kFstat) ? -1 : posix_system_calls().fstat(fd, status);
      },
      [](int fd) { return Before(Call::kClose) ? -1 : posix_system_calls().close(fd); },
      [](const char* path, struct stat* status) {
        return Before(Call::kStat) ? -1 : posix_system_calls().stat(path, status);
      },
      [](int fd, int command, int argument) {
        return Before(Call::kFcntl) ? -1 : posix_system_calls().fcntl(fd, command, argument);
      },
      [](int fd, off_t offset, int whence) -> off_t {
        return Before(Call::kLseek) ? -1 : posix_system_calls().lseek(fd, offset, whence);
      },
      [](pollfd* requests, nfds_t count, const timespec* timeout, const sigset_t* mask) {
        return Before(Call::kPpoll) ? -1
                                    : posix_system_calls().ppoll(requests, count, timeout, mask);
      },
      [](int number, const struct sigaction* action, struct sigaction* previous) {
        return Before(Call::kSigaction) ? -1
                                        : posix_system_calls().sigaction(number, action, previous);
      },
      [](int how, const sigset_t* set, sigset_t* previous) {
        return Before(Call::kSigprocmask) ? -1
                                          : posix_system_calls().sigprocmask(how, set, previous);
      },
      [](int number) { return Before(Call::kRaise) ? -1 : posix_system_calls().raise(number); },
      [](int fd) {
        return Before(Call::kDescriptorFlags) ? -1 : posix_system_calls().descriptor_flags(fd);
      },
      [](pollfd* requests, nfds_t count, int timeout) {
        return Before(Call::kPoll) ? -1 : posix_system_calls().poll(requests, count, timeout);
      },
      [](int fd, const void* data, size_t size) -> ssize_t {
        return Before(Call::kWriteMessage) ? -1
                                           : posix_system_calls().write_message(fd, data, size);
      },
      [](clockid_t clock, timespec* now) {
        return Before(Call::kClockGettime) ? -1 : posix_system_calls().clock_gettime(clock, now);
      },
  };
}

}  // namespace varnel::testing
