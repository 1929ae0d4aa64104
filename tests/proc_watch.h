// Watching a started process through /proc: the system call it sleeps in, its stops,
// its children. Under an emulator, /proc shows the build machine's numbers and flags.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>

namespace varnel::testing {

// A descriptor's flags in /proc/<pid>/fdinfo: O_NONBLOCK is another bit on MIPS than on
// the build machines (O_ACCMODE and O_CLOEXEC are the same).
#ifdef VARNEL_HOST_O_NONBLOCK
inline constexpr long kProcNonblockFlag = VARNEL_HOST_O_NONBLOCK;
#else
inline constexpr long kProcNonblockFlag = O_NONBLOCK;
#endif

// The system calls a started program is seen waiting in, by the numbers /proc shows.
#ifdef VARNEL_HOST_SYS_OPENAT
inline constexpr long kOpenCall = VARNEL_HOST_SYS_OPENAT;
inline constexpr long kPpollCall = VARNEL_HOST_SYS_PPOLL;
inline constexpr long kPollCall = VARNEL_HOST_SYS_PPOLL;  // the emulator's poll is a ppoll
#else
inline constexpr long kOpenCall = SYS_openat;
inline constexpr long kPpollCall = SYS_ppoll;
#ifdef SYS_poll
inline constexpr long kPollCall = SYS_poll;
#else
inline constexpr long kPollCall = SYS_ppoll;  // the C library's poll is a ppoll here
#endif
#endif

// Waits until process `pid` sleeps inside system call `number` (kOpenCall, kPpollCall,
// kPollCall), at most `limit`; false when it never did.
bool wait_until_blocked_in(pid_t pid, long number, std::chrono::milliseconds limit);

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
