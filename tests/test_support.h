// Helpers for tests that run the program, or parts of it, in a child process.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace varnel::testing {

// A fresh folder under the system's temporary folder, removed with all it holds.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory(TemporaryDirectory&&) = delete;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Pages shared with the children a test forks, so that what a child writes there the test
// reads after the child ends.
void* map_shared(std::size_t size);
void unmap_shared(void* address, std::size_t size);

// One `T`, value-initialised, in pages shared with forked children.
template <typename T>
class SharedWithChildren {
 public:
  SharedWithChildren() : value_(new (map_shared(sizeof(T))) T{}) {}
  ~SharedWithChildren() {
    value_->~T();
    unmap_shared(value_, sizeof(T));
  }
  SharedWithChildren(const SharedWithChildren&) = delete;
  SharedWithChildren& operator=(const SharedWithChildren&) = delete;
  SharedWithChildren(SharedWithChildren&&) = delete;
  SharedWithChildren& operator=(SharedWithChildren&&) = delete;

  [[nodiscard]] T* get() const { return value_; }

 private:
  T* value_;
};

struct ChildOptions {
  std::string directory;                 // the child's working folder
  std::vector<std::string> arguments;    // extra command-line arguments (program runs only)
  std::vector<std::string> environment;  // replaces the environment when not empty
  bool unprivileged = false;             // drop to user and group nobody when run as root
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t stack_limit = RLIM_INFINITY;       // set just before the program starts
  std::vector<int> ignored_signals;         // ignored at the child's start
  std::vector<int> blocked_signals;         // blocked at the child's start
  std::vector<int> pending_signals;         // then sent to it, pending if blocked
  rlim_t open_files_limit = RLIM_INFINITY;  // set just before the program starts
  std::vector<int> closed_descriptors;      // closed at the child's start, from 0 to 2
  // Standard error a pipe, blocking as its creator left it: full and never read, or one
  // whose reader has gone.
  enum class Pipe { kNone, kFull, kReaderGone };
  Pipe standard_error_pipe = Pipe::kNone;
  bool new_session = false;  // the child leads a session of its own, with no terminal
  // The child leads a process group of its own in the runner's session. Unlike the
  // runner's own group, which is orphaned when the runner leads its session, it takes
  // the stops of job control, which the system discards for an orphaned group.
  bool own_process_group = false;
  // When set, the child leads a session whose controlling terminal is this one, with
  // tostop set, and runs the body as a background job: a grandchild in a process group of
  // its own. The child ends as the job ends (background_job finds the job).
  std::string background_terminal;
};

// How a child ended and what it wrote to standard error.
struct ChildResult {
  bool exited = false;
  int exit_status = -1;
  int signal = 0;  // the terminating signal when !exited
  std::string standard_output;
  std::string standard_error;             // empty when it was a full pipe
  bool standard_error_flags_kept = true;  // a pipe's flags were left as they were
};

// Runs `body` in a forked child set up by `options`; returning from it means exit 99.
ChildResult run_in_child(const ChildOptions& options, const std::function<void()>& body);

// Runs the built program in a child set up by `options`.
ChildResult run_program(const ChildOptions& options);

// The built program started in a child and not yet waited for. One left unfinished is
// killed and reaped, so a failed test leaves no process behind.
struct RunningProgram {
  RunningProgram() = default;
  ~RunningProgram();
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram& operator=(RunningProgram&&) = delete;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid = -1;
  std::string stdout_path;
  std::string stderr_path;
  int report_fd = -1;                     // memcheck's report, when the runs are under memcheck
  std::array<int, 2> error_pipe{-1, -1};  // standard error's pipe, when asked for
};

RunningProgram launch_program(const ChildOptions& options);

// Starts `body` in a forked child as run_in_child does, without waiting for it.
RunningProgram launch_in_child(const ChildOptions& options, const std::function<void()>& body);

// Waits for the program to end; one still running after `limit` is killed by SIGKILL,
// which its result then shows.
ChildResult finish(RunningProgram& program,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether the program is built with AddressSanitizer, whose run-time needs more stack than
// the program itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Whether the program runs under an emulator (qemu-user), started through it.
#ifdef VARNEL_EMULATOR
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

// qemu-riscv64 7.2 ignores a handler's sa_mask: a trivial program whose SIGTERM handler
// masks SIGHUP and raises it sees the SIGHUP handler run inside it. Tests that need the
// mask to hold inside a handler are left out there.
#if defined(VARNEL_EMULATOR) && defined(__riscv)
inline constexpr bool kEmulatorIgnoresHandlerMasks = true;
#else
inline constexpr bool kEmulatorIgnoresHandlerMasks = false;
#endif

// qemu-user 7.2 itself dies of SIGSEGV when a signal handler is due for a SIGFPE that
// kill sent while it was blocked, as a trivial program shows on every emulated
// architecture here but ppc64el. A SIGFPE from outside waits, blocked, for the run to
// let it in, so that case is left out under emulation.
inline constexpr bool kEmulatorDiesOfBlockedSigfpe = kEmulated;

// qemu-user 7.2 drops the guest's SIGRTMAX, which has no host signal left to carry it: a
// trivial program that sends it to itself runs on, on every emulated architecture here.
inline constexpr bool kEmulatorDropsSigrtmax = kEmulated;

// The system calls a started program is seen waiting in, by the numbers /proc shows: the
// build machine's when the program runs under an emulator.
// So are a descriptor's flags in /proc/<pid>/fdinfo: O_NONBLOCK is another bit on MIPS
// than on the build machines (O_ACCMODE and O_CLOEXEC are the same).
#ifdef VARNEL_HOST_O_NONBLOCK
inline constexpr long kProcNonblockFlag = VARNEL_HOST_O_NONBLOCK;
#else
inline constexpr long kProcNonblockFlag = O_NONBLOCK;
#endif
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

// A pseudo-terminal: its master side, which does not block and closes with the object,
// and the path of its other side.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  PseudoTerminal(PseudoTerminal&&) = delete;
  PseudoTerminal& operator=(PseudoTerminal&&) = delete;

  [[nodiscard]] int master() const { return master_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int master_;
  std::string path_;
};

// Waits for a child started with background_terminal as finish does, then kills its job
// should it still be there, stopped.
ChildResult finish_background(RunningProgram& child, std::chrono::milliseconds limit);

// The background job that the child `pid`, started with background_terminal, runs; -1
// when it has none (yet).
pid_t background_job(pid_t pid);

// Process `pid`'s context switches so far, from /proc: a stop counts, so a stop that
// comes later shows as a larger count.
long context_switches(pid_t pid);

// Waits until process `pid` is stopped by job control, at most `limit`; given `after`, a
// count from context_switches, only by a stop that came after it.
bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit, long after = -1);

// Waits until process `pid` sleeps inside system call `number` (kOpenCall, kPpollCall,
// kPollCall),
// at most `limit`; false when it never did.
bool wait_until_blocked_in(pid_t pid, long number, std::chrono::milliseconds limit);

// Whether every run of the program goes through valgrind memcheck, which slows its
// start and its end.
bool under_memcheck();

std::string read_file(const std::string& path);
// Everything `fd` yields until the end of its input or, when it does not block, until
// it has nothing more at once.
std::string read_all(int fd);
void write_file(const std::string& path, const std::string& content);

// The program's complete, known-good table, and the lines [first, first + count) of it
// (numbered from 1).
const std::string& expected_table();
std::string expected_lines(int first, int count);

inline constexpr int kLineLength = 31;
inline constexpr int kLineCount = 402;

// How a signal ends the run: the six with a message exit with status 1 or end by SIGABRT;
// every other signal that ends a process ends it silently, by itself.
struct EndingSignal {
  int number;
  const char* message;       // on standard error, with its line feed; empty for the silent ones
  bool exits_with_status_1;  // otherwise the process ends by `end_signal`
  int end_signal;
};

inline constexpr EndingSignal kFloatingPointSignal{SIGFPE, "Floating Exception\n", false, SIGABRT};
inline constexpr EndingSignal kAbortSignal{SIGABRT, "IOT Trap\n", false, SIGABRT};
inline constexpr EndingSignal kTrapSignal{SIGTRAP, "Trace trap\n", false, SIGABRT};
inline constexpr EndingSignal kQuitSignal{SIGQUIT, "Quit signal\n", false, SIGABRT};
inline constexpr EndingSignal kInterruptSignal{SIGINT, "Interrupt\n", true, 0};
inline constexpr EndingSignal kTerminateSignal{SIGTERM, "Killed\n", true, 0};
inline constexpr EndingSignal kHangUpSignal{SIGHUP, "", false, SIGHUP};
inline constexpr EndingSignal kAlarmSignal{SIGALRM, "", false, SIGALRM};
inline constexpr EndingSignal kUserSignal{SIGUSR1, "", false, SIGUSR1};
inline constexpr EndingSignal kPowerSignal{SIGPWR, "", false, SIGPWR};
// The two signals the C library keeps for itself: its sigaction and raise refuse them,
// but their default action ends a process.
inline constexpr EndingSignal kFirstReservedSignal{32, "", false, 32};
inline constexpr EndingSignal kSecondReservedSignal{33, "", false, 33};

// Sends `number` to the calling process, a reserved signal too, as raise would.
void send_to_self(int number);

// Expects `result` to be the end that `ending` promises: status 1 or death by its signal.
void expect_ended_by(const ChildResult& result, const EndingSignal& ending,
                     const std::string& context);

// The exact diagnostic of a fatal I/O failure on unit 8.
std::string diagnostic(const std::string& reason_line, bool inside_write, bool sequential);

}  // namespace varnel::testing
