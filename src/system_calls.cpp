// The real calls behind the seam, each with its POSIX meaning; a test puts others in force.
#include "system_calls.h"

#include <fcntl.h>
#include <unistd.h>

#if VARNEL_KERNEL_SIGNALS
#include <sys/syscall.h>
#endif

namespace varnel {
namespace {

int posix_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int posix_fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

int posix_sigaction(int number, const struct sigaction* action, struct sigaction* previous) {
  return ::sigaction(number, action, previous);
}

int posix_sigprocmask(int how, const sigset_t* set, sigset_t* previous) {
#if VARNEL_KERNEL_SIGNALS
  // The C library's sigprocmask drops its reserved signals from the set.
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, previous, kKernelSignalSetBytes));
#else
  return ::sigprocmask(how, set, previous);
#endif
}

int posix_descriptor_flags(int fd) { return ::fcntl(fd, F_GETFD); }

// With one thread, kill to itself is raise without the C library's own masking around it.
int posix_raise(int number) { return ::kill(::getpid(), number); }

const SystemCalls kPosixCalls{
    posix_open,
    ::write,
    ::ftruncate,
    ::fstat,
    ::close,
    ::stat,
    posix_fcntl,
    ::lseek,
    ::ppoll,
    posix_sigaction,
    posix_sigprocmask,
    posix_raise,
    posix_descriptor_flags,
    ::poll,
    ::write,
    ::clock_gettime,
};

const SystemCalls* calls_in_force = &kPosixCalls;

}  // namespace

const SystemCalls& system_calls() { return *calls_in_force; }

void use_system_calls(const SystemCalls& calls) { calls_in_force = &calls; }

const SystemCalls& posix_system_calls() { return kPosixCalls; }

}  // namespace varnel
