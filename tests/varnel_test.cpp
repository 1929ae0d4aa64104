// End to end: the built program in a fresh folder, for each state the output file can be in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "test_support.h"

namespace varnel::testing {
namespace {

class Program : public ::testing::Test {
 protected:
  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }
  ChildResult run(ChildOptions options = {}) {
    options.directory = directory_.path();
    return run_program(options);
  }
  RunningProgram start(ChildOptions options = {}) {
    options.directory = directory_.path();
    return launch_program(options);
  }

  TemporaryDirectory directory_;
};

void expect_success(const ChildResult& result) {
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(result.standard_output, "");
}

void expect_abort(const ChildResult& result, const std::string& standard_error) {
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, standard_error);
}

std::string write_failure(const char* reason) {
  return diagnostic(std::string("write: ") + reason, false, true);
}

// A memory file holding `old`, sealed against shrinking so that no cut succeeds, linked
// as `link` through its /proc entry; the program inherits the descriptor.
class UncuttableFile {
 public:
  UncuttableFile(const std::string& link, const std::string& old)
      : fd_(memfd_create("varnel-sealed", MFD_ALLOW_SEALING)), size_(old.size()) {
    EXPECT_EQ(write(fd_, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    EXPECT_EQ(fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    EXPECT_EQ(symlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), link.c_str()), 0);
  }
  ~UncuttableFile() { close(fd_); }
  UncuttableFile(const UncuttableFile&) = delete;
  UncuttableFile& operator=(const UncuttableFile&) = delete;
  UncuttableFile(UncuttableFile&&) = delete;
  UncuttableFile& operator=(UncuttableFile&&) = delete;

  [[nodiscard]] std::string content() const {
    std::string content(size_, '\0');
    EXPECT_EQ(pread(fd_, content.data(), content.size(), 0), static_cast<ssize_t>(size_));
    return content;
  }

 private:
  int fd_;
  std::size_t size_;
};

bool is_prefix_of_the_table(const std::string& content) {
  return content.size() <= expected_table().size() &&
         expected_table().compare(0, content.size(), content) == 0;
}

// How long a started program may take to reach its wait: valgrind starts slowly.
std::chrono::milliseconds start_limit() {
  return under_memcheck() ? std::chrono::seconds(60) : std::chrono::seconds(10);
}

struct HandledSignalCase {
  int number;
  const char* message;
  bool exits;  // with status 1, else by SIGABRT
};

constexpr HandledSignalCase kStopSignals[] = {
    {SIGINT, "Interrupt\n", true}, {SIGTERM, "Killed\n", true}, {SIGQUIT, "Quit signal\n", false}};

void expect_ended_by(const ChildResult& result, const HandledSignalCase& c,
                     const std::string& standard_error) {
  EXPECT_EQ(result.standard_error, standard_error) << c.message;
  if (c.exits) {
    EXPECT_TRUE(result.exited && result.exit_status == 1) << c.message;
  } else {
    EXPECT_EQ(result.signal, SIGABRT) << c.message;
  }
}

TEST_F(Program, CreatesTheTableWhenNoFileIsThere) {
  expect_success(run());
  const std::string table = read_file(output());
  EXPECT_EQ(table.size(), 12462u);
  EXPECT_EQ(table, expected_table());
}

TEST_F(Program, IgnoresArgumentsLocaleAndEnvironment) {
  ChildOptions options;
  options.arguments = {"-h", "--output=elsewhere", "x"};
  options.environment = {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8", "LC_NUMERIC=de_DE",
                         "TMPDIR=/nonexistent", "PATH="};
  expect_success(run(options));
  EXPECT_EQ(read_file(output()), expected_table());
}

TEST_F(Program, TwoRunsGiveTheSameBytes) {
  expect_success(run());
  const std::string first = read_file(output());
  expect_success(run());
  EXPECT_EQ(read_file(output()), first);
}

TEST_F(Program, ReplacesLongerAndShorterFiles) {
  for (const std::string& old : {std::string(20000, 'x'), std::string("old\n"), std::string()}) {
    write_file(output(), old);
    expect_success(run());
    EXPECT_EQ(read_file(output()), expected_table()) << "old size " << old.size();
  }
}

TEST_F(Program, EmptiesAWriteOnlyFileAndWritesTheTable) {
  write_file(output(), std::string(20000, 'x'));
  chmod(output().c_str(), 0222);
  ChildOptions options;
  options.unprivileged = true;
  expect_success(run(options));
  chmod(output().c_str(), 0644);
  EXPECT_EQ(read_file(output()), expected_table());
}

TEST_F(Program, StopsAtTheFirstWriteToAReadOnlyFile) {
  write_file(output(), "old content\n");
  chmod(output().c_str(), 0444);
  ChildOptions options;
  options.unprivileged = true;
  expect_abort(run(options), diagnostic("write start: can't write file", true, true));
  EXPECT_EQ(read_file(output()), "old content\n");
}

TEST_F(Program, FailsToOpenInAFolderItCannotWrite) {
  chmod(directory_.path().c_str(), 0555);
  ChildOptions options;
  options.unprivileged = true;
  expect_abort(run(options), diagnostic("open: Permission denied", false, false));
  EXPECT_NE(access(output().c_str(), F_OK), 0);
}

TEST_F(Program, ReportsAFileThatCannotBeCut) {
  const std::string old(20000, 'x');
  const UncuttableFile file(output(), old);
  expect_abort(run(), diagnostic("endfile: truncation failed in endfile", false, true));
  EXPECT_EQ(file.content(), expected_table() + old.substr(expected_table().size()));
}

// Whatever standard descriptors the program starts without, the output never takes
// their place, and no message goes anywhere but to an open standard error.
TEST_F(Program, ClosedStandardDescriptorsNeverReceiveTheTableOrAMessage) {
  enum class Setup { kNoFile, kReadOnlyFile, kUncuttableFile };
  const std::string old(20000, 'x');
  for (const std::vector<int>& closed :
       {std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    const bool error_open = closed.back() != 2;
    for (const Setup setup : {Setup::kNoFile, Setup::kReadOnlyFile, Setup::kUncuttableFile}) {
      const std::string context = "closed up to " + std::to_string(closed.back()) + ", setup " +
                                  std::to_string(static_cast<int>(setup));
      unlink(output().c_str());
      ChildOptions options;
      options.closed_descriptors = closed;
      if (setup == Setup::kNoFile) {
        const ChildResult result = run(options);
        EXPECT_TRUE(result.exited && result.exit_status == 0) << context;
        EXPECT_EQ(result.standard_error, "") << context;
        EXPECT_EQ(read_file(output()), expected_table()) << context;
      } else if (setup == Setup::kReadOnlyFile) {
        write_file(output(), "old content\n");
        chmod(output().c_str(), 0444);
        options.unprivileged = true;
        const ChildResult result = run(options);
        EXPECT_EQ(result.signal, SIGABRT) << context;
        EXPECT_EQ(result.standard_error,
                  error_open ? diagnostic("write start: can't write file", true, true) : "")
            << context;
        EXPECT_EQ(read_file(output()), "old content\n") << context;
      } else {
        const UncuttableFile file(output(), old);
        const ChildResult result = run(options);
        EXPECT_EQ(result.signal, SIGABRT) << context;
        EXPECT_EQ(
            result.standard_error,
            error_open ? diagnostic("endfile: truncation failed in endfile", false, true) : "")
            << context;
        EXPECT_EQ(file.content(), expected_table() + old.substr(expected_table().size()))
            << context;
      }
    }
  }
}

TEST_F(Program, ReportsAFullDevice) {
  ASSERT_EQ(symlink("/dev/full", output().c_str()), 0);
  expect_abort(run(), write_failure("No space left on device"));
}

TEST_F(Program, ReportsTheFileSizeLimitAndKeepsNoTornRecord) {
  // Whether or not whoever started the program ignored SIGXFSZ, the write that meets
  // the limit fails and is reported; it stopped inside record 33 (1000 = 32 * 31 + 8),
  // and the file is cut back to the 32 whole records before it.
  for (const bool ignored_at_start : {false, true}) {
    write_file(output(), std::string(20000, 'x'));
    ChildOptions options;
    options.file_size_limit = 1000;
    if (ignored_at_start) {
      options.ignored_signals = {SIGXFSZ};
    }
    expect_abort(run(options), write_failure("File too large"));
    EXPECT_EQ(read_file(output()), expected_lines(1, 32)) << ignored_at_start;
  }
}

TEST_F(Program, WritesTheTableIntoANamedPipe) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  const int reader = open(output().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  expect_success(run());
  std::string received(2 * expected_table().size(), '\0');
  const ssize_t n = read(reader, received.data(), received.size());
  close(reader);
  ASSERT_GE(n, 0);
  received.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(received, expected_table());
}

TEST_F(Program, WaitsForAFifoReaderAndHandsItTheWholeTable) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  RunningProgram program = start();
  ASSERT_TRUE(wait_until_blocked_in(program.pid, SYS_openat, start_limit()));
  const int reader = open(output().c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const std::string received = read_all(reader);
  close(reader);
  expect_success(finish(program));
  EXPECT_EQ(received, expected_table());
}

TEST_F(Program, ASignalEndsTheWaitForAFifoReader) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  for (const HandledSignalCase& c : kStopSignals) {
    RunningProgram program = start();
    ASSERT_TRUE(wait_until_blocked_in(program.pid, SYS_openat, start_limit())) << c.message;
    kill(program.pid, c.number);
    expect_ended_by(finish(program), c, c.message);
  }
}

// A reader that stops reading fills its pipe; a signal still ends the run at once, and
// the reader holds a prefix of the table, with no message in it.
TEST_F(Program, ASignalEndsARunWhoseReaderStoppedReading) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  const auto limit = under_memcheck() ? std::chrono::seconds(10) : std::chrono::seconds(1);
  for (const bool error_closed : {false, true}) {
    for (const HandledSignalCase& c : kStopSignals) {
      const int reader = open(output().c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
      ChildOptions options;
      if (error_closed) {
        options.closed_descriptors = {2};
      }
      RunningProgram program = start(options);
      ASSERT_TRUE(wait_until_blocked_in(program.pid, SYS_ppoll, start_limit())) << c.message;
      const auto signalled = std::chrono::steady_clock::now();
      kill(program.pid, c.number);
      const ChildResult result = finish(program, limit);
      const auto took = std::chrono::steady_clock::now() - signalled;
      const std::string received = read_all(reader);
      close(reader);
      EXPECT_LT(took, limit) << c.message;
      expect_ended_by(result, c, error_closed ? "" : c.message);
      EXPECT_GE(received.size(), 4096u) << c.message;
      EXPECT_TRUE(is_prefix_of_the_table(received)) << c.message << ": " << received.size();
    }
  }
}

TEST_F(Program, WritesIntoTheNullDevice) {
  ASSERT_EQ(symlink("/dev/null", output().c_str()), 0);
  expect_success(run());
}

}  // namespace
}  // namespace varnel::testing
