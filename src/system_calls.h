// The one seam through which the output file reaches the operating system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace varnel {

// The calls the output file makes, with POSIX meanings. Every entry must be
// async-signal-safe, because the signal handlers close the output through it too.
struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* status);
  int (*close)(int fd);
};

// The calls in force; the real POSIX ones unless a test replaced them.
const SystemCalls& system_calls();

// Replaces the calls in force; `calls` must outlive every later use. For tests.
void use_system_calls(const SystemCalls& calls);

// The real POSIX calls.
const SystemCalls& posix_system_calls();

}  // namespace varnel
