// Watching a started process through /proc: the system call it sleeps in, its stops,
// its children. Under an emulator, /proc shows the build machine's numbers and flags.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>

namespace varnel::testing {

// A descriptor's O_NONBLOCK flag as /proc/<pid>/fdinfo shows it: another bit on MIPS than
// on the build machines, and the build machine's under an emulator (O_ACCMODE and
// O_CLOEXEC are the same everywhere).
long proc_nonblock_flag();

// The system calls a started program is seen waiting in.
enum class WaitCall { kOpen, kPpoll, kPoll };
inline constexpr WaitCall kOpenCall = WaitCall::kOpen;
inline constexpr WaitCall kPpollCall = WaitCall::kPpoll;
inline constexpr WaitCall kPollCall = WaitCall::kPoll;

// Waits until process `pid` sleeps inside system call `call`, at most `limit`; false when
// it never did. Under an emulator, /proc shows the build machine's call numbers.
bool wait_until_blocked_in(pid_t pid, WaitCall call, std::chrono::milliseconds limit);

// Process `pid`'s context switches so far: a stop counts, so a stop that comes later
// shows as a larger count.
long context_switches(pid_t pid);

// Waits until process `pid` is stopped by job control, at most `limit`; given `after`, a
// count from context_switches, only by a stop that came after it.
bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit, long after = -1);

// The first child of process `pid`, such as the job of a background job's leader; -1
// when it has none (yet).
pid_t first_child(pid_t pid);

}  // namespace varnel::testing
