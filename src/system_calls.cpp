// The real calls behind the seam, each with its POSIX meaning; a test puts others in force.
#include "system_calls.h"

#include <fcntl.h>
#include <unistd.h>

#if VARNEL_KERNEL_SIGNALS
#include <sys/syscall.h>
#endif

#include <cstring>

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

#if VARNEL_KERNEL_TIMERS
// The kernel's timers, reached directly: the C library's timer_create serves threads as
// well as signals, and brings its thread machinery (some 90 KB) into a static program,
// whose pages every run then spreads over. A timer that only signals needs none of it.
// The timer_t holds the kernel's id.
static_assert(sizeof(timer_t) >= sizeof(int));

int posix_timer_create(clockid_t clock, sigevent* event, timer_t* timer) {
  int id = 0;
  if (syscall(SYS_timer_create, clock, event, &id) != 0) {
    return -1;
  }
  *timer = timer_t{};
  std::memcpy(static_cast<void*>(timer), &id, sizeof id);
  return 0;
}

int posix_timer_settime(timer_t timer, int flags, const itimerspec* value, itimerspec* previous) {
  int id = 0;
  std::memcpy(&id, static_cast<const void*>(&timer), sizeof id);
  return static_cast<int>(syscall(SYS_timer_settime, id, flags, value, previous));
}
#else
int posix_timer_create(clockid_t clock, sigevent* event, timer_t* timer) {
  return ::timer_create(clock, event, timer);
}

int posix_timer_settime(timer_t timer, int flags, const itimerspec* value, itimerspec* previous) {
  return ::timer_settime(timer, flags, value, previous);
}
#endif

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
    posix_timer_create,
    posix_timer_settime,
    ::setitimer,
};

const SystemCalls* calls_in_force = &kPosixCalls;

}  // namespace

const SystemCalls& system_calls() { return *calls_in_force; }

void use_system_calls(const SystemCalls& calls) { calls_in_force = &calls; }

const SystemCalls& posix_system_calls() { return kPosixCalls; }

}  // namespace varnel
