// Starting a child as the program is really started: the folder, the user, the signal
// actions and mask, the resource limits, the standard descriptors and the job it runs
// in, all as a caller left them; and the files the tests read and write around it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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

std::string read_file(const std::string& path);
// Everything `fd` yields until the end of its input or, when it does not block, until
// it has nothing more at once.
std::string read_all(int fd);
void write_file(const std::string& path, const std::string& content);

// Shrinks the pipe or FIFO behind `fd` to the smallest room the kernel gives, a page:
// 4096 bytes on most kernels, 16 or 64 KiB on some (pipe(7): it may round up). The room
// it holds, or -1.
int shrink_pipe(int fd);

// A FIFO named `fifo` and its reader, which does not block and leaves the writer the
// smallest room the kernel gives; -1 where either cannot be made.
int small_fifo_reader(const std::string& fifo);

// Pages shared with the children a test forks, so that what a child writes there the test
// reads after the child ends.
void* map_shared(std::size_t size);
void unmap_shared(void* address, std::size_t size);

// One `T`, value-initialised, in pages shared with forked children.
template <typename T>
class SharedWithChildren {
 public:
  SharedWithChildren() : value_(std::construct_at(static_cast<T*>(map_shared(sizeof(T))))) {}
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

// What the caller who starts the child leaves it. Left as they are, the fields give a
// plain start: the runner's folder, user and environment, no arguments, default signal
// actions and an empty mask, no resource limits, the three standard descriptors open
// (standard output and error files the result holds), in the runner's process group.
struct ChildOptions {
  // Where, as whom and with what.
  std::string directory;                 // the working folder
  bool unprivileged = false;             // user and group nobody, when run as root
  std::vector<std::string> arguments;    // command-line arguments (program runs only)
  std::vector<std::string> environment;  // replaces the environment when not empty

  // The signals: these ignored, then these blocked, then these sent, pending if blocked.
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
  std::vector<int> pending_signals;

  // Resource limits, soft and hard, set after the signals and before the change of user.
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t stack_limit = RLIM_INFINITY;
  rlim_t open_files_limit = RLIM_INFINITY;

  // The standard descriptors: these closed (0 to 2), and standard error a pipe, left
  // blocking: full and never read, or one whose reader has gone.
  std::vector<int> closed_descriptors;
  enum class Pipe { kNone, kFull, kReaderGone };
  Pipe standard_error_pipe = Pipe::kNone;

  // The job the child runs in.
  enum class Job {
    kRunnersGroup,     // the runner's own process group, orphaned when the runner leads
                       // its session, so job control's stops are discarded
    kOwnProcessGroup,  // a process group of its own in the runner's session, which takes
                       // the stops of job control
    kOwnSession,       // a session of its own, with no controlling terminal
    kBackgroundJob,    // a background job of a session on `terminal`, with tostop: the
                       // body runs in a grandchild, and the child ends as the job ends
  };
  Job job = Job::kRunnersGroup;
  std::string terminal;  // for kBackgroundJob: the path of the session's terminal
};

// How a child ended and what it wrote to standard output and error.
struct ChildResult {
  bool exited = false;
  int exit_status = -1;
  int signal = 0;  // the terminating signal when !exited
  std::string standard_output;
  std::string standard_error;             // empty when it was a full pipe
  bool standard_error_flags_kept = true;  // a pipe's flags were left as they were
};

// A child started and not yet waited for. One left unfinished is killed and reaped, so
// a failed test leaves no process behind; every child also dies with the process that
// started it.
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

// Runs `body` in a forked child set up by `options`; returning from it means exit 99.
ChildResult run_in_child(const ChildOptions& options, const std::function<void()>& body);

// Starts `body` in a forked child as run_in_child does, without waiting for it.
RunningProgram launch_in_child(const ChildOptions& options, const std::function<void()>& body);

// Runs the built program in a child set up by `options`: through valgrind memcheck when
// under_memcheck(), through the emulator of a cross build.
ChildResult run_program(const ChildOptions& options);
RunningProgram launch_program(const ChildOptions& options);

// Waits for the child to end; one still running after `limit` is killed by SIGKILL,
// which its result then shows. A program's memcheck report must be clean.
ChildResult finish(RunningProgram& program,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// A test whose runs each take place in a forked child in a fresh folder of the test's own,
// where the child writes varnel.d.
class InAFolder : public ::testing::Test {
 protected:
  ChildResult run(const std::function<void()>& body, ChildOptions options = {}) {
    options.directory = directory_.path();
    return run_in_child(options, body);
  }
  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }

  TemporaryDirectory directory_;
};

// Whether every run of the program goes through valgrind memcheck, which slows its
// start and its end.
bool under_memcheck();

// Sends `number` to the calling process, a signal the C library reserves too, as raise
// would.
void send_to_self(int number);

// For the child's own set-up, in the forked child: ends it with status 98, saying what
// failed; asks for SIGKILL when `parent` dies, and ends at once when it has already.
[[noreturn]] void child_failed(const char* what);
void die_with(pid_t parent);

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

// `text` without the lines qemu-user writes to standard error when the target dies by a
// signal, as the program's own end would not: those are the emulator's.
std::string without_emulator_notes(std::string text);

// Whether the program runs under an emulator (qemu-user), started through it: a cross
// build's tests on a machine that has the emulator the build named. On a machine of the
// target's own (a virtual one booted with its kernel), they run the program directly.
bool emulated();

// qemu-user 7.2 itself dies of SIGSEGV when a signal handler is due for a SIGFPE that
// kill sent while it was blocked, as a trivial program shows on every emulated
// architecture here but ppc64el. A SIGFPE from outside waits, blocked, for the run to
// let it in, so that case is left out under emulation.
inline bool emulator_dies_of_blocked_sigfpe() { return emulated(); }

// qemu-user 7.2 drops the guest's SIGRTMAX, which has no host signal left to carry it: a
// trivial program that sends it to itself runs on, on every emulated architecture here.
inline bool emulator_drops_sigrtmax() { return emulated(); }

// Debian 13's qemu-user 10.0 itself dies, by the signal of an illegal instruction, when a
// program with a SIGABRT handler aborts where no signal may be queued (RLIMIT_SIGPENDING
// 0), as a trivial program shows (cmake/emulation.cmake tries it at every configure);
// natively and under qemu-user 7.2 the program ends by SIGABRT.
inline bool emulator_loses_unqueued_abort() {
#ifdef VARNEL_EMULATOR_LOSES_UNQUEUED_ABORT
  return emulated();
#else
  return false;
#endif
}

}  // namespace varnel::testing
