// The seam through which the output file, the signal handling and the messages reach the
// operating system, and the size of the kernel's signal set.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <ctime>

// Linux lets the program block the signals that its C library keeps for itself through
// the kernel's own mask call.
#if defined(__linux__) && defined(SIGRTMIN)
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): chooses code that must not compile elsewhere
#define VARNEL_KERNEL_SIGNALS 1
#else
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define VARNEL_KERNEL_SIGNALS 0
#endif

namespace varnel {

#if VARNEL_KERNEL_SIGNALS
// The kernel's signal set holds signals 1 to NSIG - 1 (64 on most architectures, 127 on
// MIPS), bit n - 1 for signal n, in whole unsigned longs, and the C library's sigset_t
// begins with it: both hand their sets to the kernel as they are.
inline constexpr std::size_t kKernelSignalWordBits = sizeof(unsigned long) * 8;
inline constexpr std::size_t kKernelSignalSetBytes =
    (NSIG - 1 + kKernelSignalWordBits - 1) / kKernelSignalWordBits * sizeof(unsigned long);
static_assert(sizeof(sigset_t) >= kKernelSignalSetBytes);
#endif

// The calls the program makes, with POSIX meanings; `fcntl` takes one int argument. Each
// entry is one call that takes no lock, so that an end from a signal handler may make the
// securing's write, lseek, ftruncate and close, the mask calls and the messages' calls; the
// handler of a signal from outside makes none.
struct SystemCalls {
  // The output file.
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* status);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* status);
  int (*fcntl)(int fd, int command, int argument);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ppoll)(pollfd* requests, nfds_t count, const timespec* timeout, const sigset_t* mask);
  // The signals. sigprocmask reaches the signals the C library keeps for itself too;
  // raise sends a signal to the process, which has one thread.
  int (*sigaction)(int number, const struct sigaction* action, struct sigaction* previous);
  int (*sigprocmask)(int how, const sigset_t* set, sigset_t* previous);
  int (*raise)(int number);
  // The messages on standard error; descriptor_flags is fcntl's F_GETFD.
  int (*descriptor_flags)(int fd);
  int (*poll)(pollfd* requests, nfds_t count, int timeout);
  ssize_t (*write_message)(int fd, const void* data, size_t size);
  int (*clock_gettime)(clockid_t clock, timespec* now);
};

// The calls in force; the real POSIX ones unless a test replaced them.
const SystemCalls& system_calls();

// Replaces the calls in force; `calls` must outlive every later use. For tests.
void use_system_calls(const SystemCalls& calls);

// The real POSIX calls.
const SystemCalls& posix_system_calls();

}  // namespace varnel
