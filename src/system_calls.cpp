#include "system_calls.h"

#include <fcntl.h>
#include <unistd.h>

namespace varnel {
namespace {

int posix_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int posix_fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

int posix_sigaction(int number, const struct sigaction* action, struct sigaction* previous) {
  return ::sigaction(number, action, previous);
}

const SystemCalls kPosixCalls{posix_open, ::write,     ::ftruncate,     ::fstat, ::close,
                              ::stat,     posix_fcntl, posix_sigaction, ::poll};

const SystemCalls* calls_in_force = &kPosixCalls;

}  // namespace

const SystemCalls& system_calls() { return *calls_in_force; }

void use_system_calls(const SystemCalls& calls) { calls_in_force = &calls; }

const SystemCalls& posix_system_calls() { return kPosixCalls; }

}  // namespace varnel
