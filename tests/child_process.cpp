#include "child_process.h"

#include "job_control.h"

#include "system_calls.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace varnel::testing {
namespace {

// The C library refuses its reserved signals, so the kernel's record of an ignored
// signal is copied to `number` as it stands, whatever its layout: SIGUSR2's, ignored for
// the instant it is read, and then put back.
// The kernel's sigaction takes four arguments everywhere but on alpha and SPARC.
#if VARNEL_KERNEL_SIGNALS && !defined(__alpha__) && !defined(__sparc__)
constexpr std::size_t kKernelActionRoom = 256;  // the record on any architecture, and more
#endif

void ignore_reserved_signal(int number) {
#if VARNEL_KERNEL_SIGNALS && !defined(__alpha__) && !defined(__sparc__)
  std::array<unsigned char, kKernelActionRoom> saved{};
  std::array<unsigned char, kKernelActionRoom> ignored{};
  syscall(SYS_rt_sigaction, SIGUSR2, nullptr, saved.data(), kKernelSignalSetBytes);
  std::signal(SIGUSR2, SIG_IGN);
  syscall(SYS_rt_sigaction, SIGUSR2, nullptr, ignored.data(), kKernelSignalSetBytes);
  syscall(SYS_rt_sigaction, SIGUSR2, saved.data(), nullptr, kKernelSignalSetBytes);
  syscall(SYS_rt_sigaction, number, ignored.data(), nullptr, kKernelSignalSetBytes);
#else
  static_cast<void>(number);
#endif
}

constexpr uid_t kNobody = 65534;

// Sets `resource`'s soft and hard limits to `value`, unless that is no limit. (The C
// library's type of a resource: an enumeration in glibc's C++, an int elsewhere.)
void limit(decltype(RLIMIT_FSIZE) resource, rlim_t value) {
  const rlimit both{value, value};
  if (value != RLIM_INFINITY && setrlimit(resource, &both) != 0) {
    child_failed("setrlimit");
  }
}

// In the forked child of `parent`, before its body: everything `options` asks, in the
// order a shell and its caller would leave it.
void prepare_child(const ChildOptions& options, pid_t parent, int stdout_fd, int stderr_fd) {
  die_with(parent);
  if (dup2(stdout_fd, STDOUT_FILENO) < 0 || dup2(stderr_fd, STDERR_FILENO) < 0) {
    child_failed("dup2");
  }
  close(stdout_fd);
  close(stderr_fd);
  switch (options.job) {
    case ChildOptions::Job::kRunnersGroup:
      break;
    case ChildOptions::Job::kOwnProcessGroup:
      if (setpgid(0, 0) < 0) {
        child_failed("setpgid");
      }
      break;
    case ChildOptions::Job::kOwnSession:
      if (setsid() < 0) {
        child_failed("setsid");
      }
      break;
    case ChildOptions::Job::kBackgroundJob:
      parent = become_background_job(options.terminal);
      break;
  }
  for (const int fd : options.closed_descriptors) {
    close(fd);
  }
  // Default actions and an empty mask, whatever the test runner was started with; then
  // the case's own.
  for (int number = 1; number < NSIG; ++number) {
    std::signal(number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int number : options.ignored_signals) {
    if (std::signal(number, SIG_IGN) == SIG_ERR) {
      ignore_reserved_signal(number);
    }
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int number : options.blocked_signals) {
    sigaddset(&blocked, number);
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  for (int number : options.pending_signals) {
    send_to_self(number);
  }
  limit(RLIMIT_FSIZE, options.file_size_limit);
  limit(RLIMIT_STACK, options.stack_limit);
  if (options.open_files_limit != RLIM_INFINITY) {
    // A limit counts descriptor numbers: one the test runner left open without
    // close-on-exec (ctest's, a shell's) would take a number the case gives the run.
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        close(fd);
      }
    }
  }
  limit(RLIMIT_NOFILE, options.open_files_limit);
  if (options.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      child_failed("dropping privileges");
    }
    die_with(parent);  // a change of user clears the request
  }
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    child_failed("chdir");
  }
}

// A pipe for standard error, left blocking: filled until it takes no more, or with its
// reader closed (the write end is kept, to read its flags after the run).
std::array<int, 2> error_pipe(ChildOptions::Pipe kind) {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int flags = fcntl(ends[1], F_GETFL);
  fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);  // filled either way: only full it blocks
  const std::string filler(4096, '.');
  while (write(ends[1], filler.data(), filler.size()) > 0) {
  }
  const std::string byte(1, '.');
  while (write(ends[1], byte.data(), 1) > 0) {
  }
  fcntl(ends[1], F_SETFL, flags);
  if (kind == ChildOptions::Pipe::kReaderGone) {
    close(ends[0]);
    ends[0] = -1;
  }
  return ends;
}

void close_error_pipe(RunningProgram& child) {
  for (int& end : child.error_pipe) {
    if (end >= 0) {
      close(end);
      end = -1;
    }
  }
}

RunningProgram start_forked(const ChildOptions& options, const std::function<void()>& body) {
  RunningProgram child;
  char stdout_path[] = "/tmp/varnel-stdout-XXXXXX";
  char stderr_path[] = "/tmp/varnel-stderr-XXXXXX";
  const int stdout_fd = mkstemp(stdout_path);
  const int stderr_fd = mkstemp(stderr_path);
  if (stdout_fd < 0 || stderr_fd < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  child.stdout_path = stdout_path;
  child.stderr_path = stderr_path;
  int child_stderr = stderr_fd;
  if (options.standard_error_pipe != ChildOptions::Pipe::kNone) {
    child.error_pipe = error_pipe(options.standard_error_pipe);
    child_stderr = child.error_pipe[1];
  }
  std::fflush(nullptr);
  const pid_t parent = getpid();
  child.pid = fork();
  if (child.pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child.pid == 0) {
    prepare_child(options, parent, stdout_fd, child_stderr);
    body();
    _exit(99);
  }
  close(stdout_fd);
  close(stderr_fd);
  return child;
}

}  // namespace

RunningProgram::~RunningProgram() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    unlink(stdout_path.c_str());
    unlink(stderr_path.c_str());
  }
  if (report_fd >= 0) {
    close(report_fd);
  }
  close_error_pipe(*this);
}

RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid(other.pid),
      stdout_path(std::move(other.stdout_path)),
      stderr_path(std::move(other.stderr_path)),
      report_fd(other.report_fd),
      error_pipe(other.error_pipe) {
  other.pid = -1;
  other.report_fd = -1;
  other.error_pipe = {-1, -1};
}

std::string without_emulator_notes(std::string text) {
  if (!emulated()) {
    return text;
  }
  const std::string note = "qemu: uncaught target signal ";
  for (std::size_t at = text.find(note); at != std::string::npos; at = text.find(note, at)) {
    const std::size_t end = text.find('\n', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return text;
}

namespace {

ChildResult wait_for(RunningProgram& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid || (done < 0 && errno != EINTR)) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(1000);
  }
  ChildResult result;
  result.exited = WIFEXITED(status);
  result.exit_status = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.standard_output = read_file(child.stdout_path);
  result.standard_error = without_emulator_notes(read_file(child.stderr_path));
  if (child.error_pipe[1] >= 0) {
    result.standard_error_flags_kept = (fcntl(child.error_pipe[1], F_GETFL) & O_NONBLOCK) == 0;
  }
  close_error_pipe(child);
  unlink(child.stdout_path.c_str());
  unlink(child.stderr_path.c_str());
  child.pid = -1;
  return result;
}

}  // namespace

void* map_shared(std::size_t size) {
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    throw std::runtime_error("mmap failed");
  }
  return address;
}

void unmap_shared(void* address, std::size_t size) { munmap(address, size); }

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
  // Open to every user, so a child that dropped its privileges can still work here.
  chmod(path_.c_str(), 0777);
}

TemporaryDirectory::~TemporaryDirectory() {
  chmod(path_.c_str(), 0700);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RunningProgram launch_in_child(const ChildOptions& options, const std::function<void()>& body) {
  return start_forked(options, body);
}

ChildResult run_in_child(const ChildOptions& options, const std::function<void()>& body) {
  RunningProgram child = start_forked(options, body);
  return wait_for(child, std::chrono::minutes(10));
}

// Set in the environment of the test run, this makes every run of the program go
// through valgrind memcheck.
bool under_memcheck() { return std::getenv("VARNEL_TEST_MEMCHECK") != nullptr; }

namespace {

// Memcheck reports into a pipe: a file would fall under the file-size limits that some
// runs set. The pipe is made large enough to hold a whole report while the run lasts.
constexpr int kMemcheckLogFd = 9;

void expect_clean_memcheck_report(const std::string& report) {
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
}

// A copy of `binary` that any user may run: the build folder may sit where an
// unprivileged user cannot reach it. Made once per test process, removed at its exit; made
// again where a test removed the folder that a runner it forked and killed shared with it.
std::string runnable_by_anyone(const std::string& binary) {
  static std::string folder;
  if (folder.empty()) {
    static const pid_t creator = getpid();
    // A forked child that ends by exit runs this too: only the creator removes the folder.
    std::atexit([] {
      if (getpid() == creator) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      }
    });
  }
  if (folder.empty() || !std::filesystem::is_directory(folder)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-bin-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    chmod(pattern.c_str(), 0755);
    folder = pattern;
  }
  const std::filesystem::path copy =
      std::filesystem::path(folder) / std::filesystem::path(binary).filename();
  if (!std::filesystem::exists(copy)) {
    std::filesystem::copy_file(binary, copy);
    std::filesystem::permissions(
        copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  }
  return copy.string();
}

// The words of the command that a cross build named to run a program of the target.
std::vector<std::string> emulator_words() {
  std::vector<std::string> words;
#ifdef VARNEL_EMULATOR
  std::istringstream command(VARNEL_EMULATOR);
  for (std::string word; command >> word;) {
    words.push_back(word);
  }
#endif
  return words;
}

// The command that runs a program of the target, when it is not the machine's own.
std::vector<std::string> emulator_command() {
  return emulated() ? emulator_words() : std::vector<std::string>{};
}

}  // namespace

bool emulated() {
  static const bool emulator_here = [] {
    const std::vector<std::string> words = emulator_words();
    return !words.empty() && access(words.front().c_str(), X_OK) == 0;
  }();
  return emulator_here;
}

ChildResult run_program(const ChildOptions& options) {
  RunningProgram program = launch_program(options);
  return finish(program);
}

RunningProgram launch_program(const ChildOptions& options) {
  const std::string binary =
      options.unprivileged
          ? runnable_by_anyone(under_memcheck() ? VARNEL_DYNAMIC_BINARY : VARNEL_BINARY)
          : (under_memcheck() ? VARNEL_DYNAMIC_BINARY : VARNEL_BINARY);
  const bool memcheck = under_memcheck();
  int report_pipe[2] = {-1, -1};
  if (memcheck) {
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    fcntl(report_pipe[1], F_SETPIPE_SZ, 1 << 20);
  }
  // Appended rather than added to a literal, which g++ 12 misreads as an overlapping copy.
  std::string log_option = "--log-fd=";
  log_option += std::to_string(kMemcheckLogFd);
  const std::vector<std::string> emulator = emulator_command();
  RunningProgram program = start_forked(options, [&] {
    std::vector<char*> argv;
    if (memcheck) {
      if (dup2(report_pipe[1], kMemcheckLogFd) < 0) {
        child_failed("dup2");
      }
      for (const char* word : {"valgrind", "--tool=memcheck", "--leak-check=full", "--track-fds=no",
                               "--error-exitcode=97"}) {
        argv.push_back(const_cast<char*>(word));
      }
      argv.push_back(const_cast<char*>(log_option.c_str()));
    }
    for (const std::string& word : emulator) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& argument : options.arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(options.environment.size() + 1);
    for (const std::string& variable : options.environment) {
      envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);
    if (memcheck) {
      // valgrind needs PATH to find itself and its tools; the program ignores the rest.
      execvp(argv[0], argv.data());
    } else if (options.environment.empty()) {
      execv(argv[0], argv.data());
    } else {
      execve(argv[0], argv.data(), envp.data());
    }
    child_failed("exec");
  });
  if (memcheck) {
    close(report_pipe[1]);
    program.report_fd = report_pipe[0];
  }
  return program;
}

ChildResult finish(RunningProgram& program, std::chrono::milliseconds limit) {
  ChildResult result = wait_for(program, limit);
  if (program.report_fd >= 0) {
    expect_clean_memcheck_report(read_all(program.report_fd));
    close(program.report_fd);
    program.report_fd = -1;
  }
  return result;
}

std::string read_all(int fd) {
  std::string content;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) {
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

int shrink_pipe(int fd) { return fcntl(fd, F_SETPIPE_SZ, 1); }

// A FIFO named `fifo` and its reader, which does not block and leaves the writer the
// smallest room the kernel gives; -1 where either cannot be made.
int small_fifo_reader(const std::string& fifo) {
  if (mkfifo(fifo.c_str(), 0666) != 0) {
    return -1;
  }
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader >= 0 && shrink_pipe(reader) < 0) {
    close(reader);
    return -1;
  }
  return reader;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void send_to_self(int number) { kill(getpid(), number); }

void child_failed(const char* what) {
  std::perror(what);
  _exit(98);
}

// So that a test the runner abandons (a timeout, a crash) leaves no program behind.
void die_with(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    _exit(98);
  }
}

}  // namespace varnel::testing
