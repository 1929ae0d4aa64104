// End to end: the built program in a fresh folder, for each state the output file can be in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_outcomes.h"
#include "job_control.h"
#include "proc_watch.h"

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

// Opens the FIFO `fifo` as its reader, while `program` waits for one, and expects the
// whole table and a clean end.
void expect_the_reader_gets_the_table(const std::string& fifo, RunningProgram& program) {
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const std::string received = read_all(reader);
  close(reader);
  expect_success(finish(program));
  EXPECT_EQ(received, expected_table());
}

std::string write_failure(const std::string& reason) {
  return diagnostic("write: " + reason, false, true);
}

// A memory file holding `old`, sealed against shrinking so that no cut succeeds, and with
// `seals` against more, linked as `link` through its /proc entry; the program inherits
// the descriptor.
class UncuttableFile {
 public:
  UncuttableFile(const std::string& link, const std::string& old, int seals = 0)
      : fd_(memfd_create("varnel-sealed", MFD_ALLOW_SEALING)), size_(old.size()) {
    EXPECT_EQ(write(fd_, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    EXPECT_EQ(fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | seals), 0);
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

// Once `program` waits for its reader, lowers its limit of descriptors to none, so that
// ppoll can watch nothing; false where it never waited or the limit could not be set.
bool leave_no_descriptor_to_watch(const RunningProgram& program) {
  const rlimit none{0, 0};
  return wait_until_blocked_in(program.pid, kPpollCall, start_limit()) &&
         prlimit(program.pid, RLIMIT_NOFILE, &none, nullptr) == 0;
}

// The signals that end a run from outside, with a message or without.
// SIGTRAP and SIGABRT from another process wait for the flow like the others, and end the
// run by their own end, SIGABRT's.
constexpr EndingSignal kEndingSignals[] = {
    kInterruptSignal,  kTerminateSignal, kQuitSignal,          kTrapSignal,
    kAbortSignal,      kHangUpSignal,    kAlarmSignal,         kUserSignal,
    kSecondUserSignal, kPowerSignal,     kFirstReservedSignal, kSecondReservedSignal};

// The end `ending` promises, with its message or none, and standard error's flags untouched.
void expect_ended_by(const ChildResult& result, const EndingSignal& ending,
                     const std::string& standard_error, const std::string& context) {
  EXPECT_EQ(result.standard_error, standard_error) << context;
  expect_ended_by(result, ending, context);
  EXPECT_TRUE(result.standard_error_flags_kept) << context;
}

// Where the messages go: a file, nowhere (closed at start), a pipe that is full and never
// read, as with a log collector that stopped, or a pipe whose reader has gone. None of
// the last three may hold up the end of the run or change how it ends.
enum class StandardError { kFile, kClosed, kFullPipe, kReaderGone };

constexpr StandardError kStandardErrors[] = {StandardError::kFile, StandardError::kClosed,
                                             StandardError::kFullPipe, StandardError::kReaderGone};

const char* name_of(StandardError error) {
  switch (error) {
    case StandardError::kFile:
      return "standard error a file";
    case StandardError::kClosed:
      return "standard error closed";
    case StandardError::kFullPipe:
      return "standard error a full pipe";
    case StandardError::kReaderGone:
      return "standard error a pipe without a reader";
  }
  return "";
}

ChildOptions with_standard_error(StandardError error) {
  ChildOptions options;
  if (error == StandardError::kClosed) {
    options.closed_descriptors = {2};
  }
  if (error == StandardError::kFullPipe) {
    options.standard_error_pipe = ChildOptions::Pipe::kFull;
  } else if (error == StandardError::kReaderGone) {
    options.standard_error_pipe = ChildOptions::Pipe::kReaderGone;
  }
  return options;
}

// qemu-user reports a death by SIGABRT on standard error itself, and waits on a full pipe
// as the program does not: there the end's time and status are the emulator's.
bool emulator_holds_the_end(StandardError error, int end_signal) {
  return emulated() && error == StandardError::kFullPipe && end_signal == SIGABRT;
}

// How long the end of a signalled run may take: valgrind ends slowly.
std::chrono::milliseconds end_limit() {
  return under_memcheck() ? std::chrono::seconds(10) : std::chrono::seconds(1);
}

// Each state the file or its folder may be in, and how the run ends: the table over
// whatever the file held, or the report and the file as it was.
TEST_F(Program, EndsAsEachStateOfTheFileRequires) {
  const std::string& old = longer_old_file();
  const std::string kAbsent = "<absent>";
  const struct {
    const char* name;
    std::string content;  // kAbsent: no file
    mode_t file_mode;
    mode_t folder_mode;
    std::string standard_error;  // empty: a clean end with the table
    std::string file_after;      // when the run fails
  } cases[] = {
      {"no file", kAbsent, 0666, 0777, "", ""},
      {"a longer file", old, 0666, 0777, "", ""},
      {"a shorter file", "old\n", 0666, 0777, "", ""},
      {"an empty file", "", 0666, 0777, "", ""},
      {"a file that may be written but not read, emptied at the open", old, 0222, 0777, "", ""},
      {"a file that may only be read", "old content\n", 0444, 0777,
       diagnostic("write start: can't write file", true, true), "old content\n"},
      {"no file in a folder that may not be written", kAbsent, 0666, 0555,
       diagnostic("open: Permission denied", false, false), kAbsent},
  };
  for (const auto& c : cases) {
    chmod(directory_.path().c_str(), 0755);
    unlink(output().c_str());
    if (c.content != kAbsent) {
      write_file(output(), c.content);
      chmod(output().c_str(), c.file_mode);
    }
    chmod(directory_.path().c_str(), c.folder_mode);
    ChildOptions options;
    options.unprivileged = true;  // the modes hold for it even when the tests run as root
    const ChildResult result = run(options);
    chmod(directory_.path().c_str(), 0755);
    const bool present = access(output().c_str(), F_OK) == 0;
    chmod(output().c_str(), 0644);
    if (c.standard_error.empty()) {
      EXPECT_TRUE(result.exited && result.exit_status == 0) << c.name;
      EXPECT_EQ(result.standard_error, "") << c.name;
      EXPECT_EQ(read_file(output()), expected_table()) << c.name;
      continue;
    }
    EXPECT_EQ(result.signal, SIGABRT) << c.name;
    EXPECT_EQ(result.standard_error, c.standard_error) << c.name;
    EXPECT_EQ(present, c.file_after != kAbsent) << c.name;
    if (present) {
      EXPECT_EQ(read_file(output()), c.file_after) << c.name;
    }
  }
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

// Beyond 2 GiB, where a 32-bit offset no longer reaches: sparse, so it costs no space.
TEST_F(Program, CutsAnOlderFileOfThreeGibibytesToTheTable) {
  constexpr off_t kOldSize = off_t{3} << 30;
  static_assert(sizeof(off_t) == 8, "the tests are built with 64-bit offsets too");
  const int fd = open(output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "tail\n", 5, kOldSize - 5), 5);
  close(fd);
  expect_success(run());
  struct stat status = {};
  ASSERT_EQ(stat(output().c_str(), &status), 0);
  ASSERT_EQ(status.st_size, static_cast<off_t>(expected_table().size()));
  EXPECT_EQ(read_file(output()), expected_table());
}

TEST_F(Program, ReportsAFileThatCannotBeCut) {
  const std::string& old = longer_old_file();
  const UncuttableFile file(output(), old);
  expect_abort(run(), diagnostic("endfile: truncation failed in endfile", false, true));
  EXPECT_EQ(file.content(), expected_table() + old.substr(expected_table().size()));
}

// A file that can neither grow nor shrink takes what fits of the table, the line it ends
// in torn, and keeps its old tail: the report says that the cut failed too.
// A write that fails once part of the table reached the file, then a cut that fails too:
// the report names both, and the file holds what reached it followed by the old tail.
// write(2) lets a file with too little room take part of a write or refuse all of it:
// a grow-sealed memory file gets either, by kernel (whole refusal on 6.12 and later); the
// file-size limit must take as many bytes as there is room for, so that row always tears
// a line.
TEST_F(Program, ReportsAFailedWriteAndTheCutThatFailedAfterIt) {
  const std::string old(5000, 'x');
  const struct {
    const char* name;
    int seals;
    rlim_t file_size_limit;
    const char* reason;
    bool part_must_reach_the_file;
  } cases[] = {
      {"sealed against growing", F_SEAL_GROW, RLIM_INFINITY, "Operation not permitted", false},
      {"at the file-size limit", 0, old.size(), "File too large", true},
  };
  for (const auto& c : cases) {
    unlink(output().c_str());
    const UncuttableFile file(output(), old, c.seals);
    ChildOptions options;
    options.file_size_limit = c.file_size_limit;
    expect_abort(run(options),
                 write_failure(std::string(c.reason) + "\nendfile: truncation failed in endfile"));
    const std::string content = file.content();
    std::size_t written = 0;
    while (written < content.size() && content[written] == expected_table()[written]) {
      ++written;
    }
    EXPECT_EQ(content, expected_table().substr(0, written) + old.substr(written)) << c.name;
    if (c.part_must_reach_the_file) {
      EXPECT_EQ(written, old.size()) << c.name << ": the room the limit leaves is filled";
      EXPECT_NE(written % kLineLength, 0u) << c.name << ": the last line written is torn";
    }
  }
}

// Whatever standard descriptors the program starts without, the output never takes
// their place, and no message goes anywhere but to an open standard error.
TEST_F(Program, ClosedStandardDescriptorsNeverReceiveTheTableOrAMessage) {
  enum class OldFile { kNone, kReadOnly, kUncuttable };
  const std::string& old = longer_old_file();
  const std::string read_only_content = "old content\n";
  const struct {
    const char* name;
    OldFile old_file;
    int end_signal;      // 0: the run exits with status 0
    std::string report;  // on standard error, where it is open
    std::string file;    // afterwards
  } setups[] = {
      {"no file", OldFile::kNone, 0, "", expected_table()},
      {"a read-only file", OldFile::kReadOnly, SIGABRT,
       diagnostic("write start: can't write file", true, true), read_only_content},
      {"an uncuttable file", OldFile::kUncuttable, SIGABRT,
       diagnostic("endfile: truncation failed in endfile", false, true),
       expected_table() + old.substr(expected_table().size())},
  };
  for (const std::vector<int>& closed :
       {std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    const bool error_open = closed.back() != 2;
    for (const auto& setup : setups) {
      const std::string context =
          "closed up to " + std::to_string(closed.back()) + ", " + setup.name;
      unlink(output().c_str());
      ChildOptions options;
      options.closed_descriptors = closed;
      std::optional<UncuttableFile> uncuttable;
      if (setup.old_file == OldFile::kReadOnly) {
        write_file(output(), read_only_content);
        chmod(output().c_str(), 0444);
        options.unprivileged = true;
      } else if (setup.old_file == OldFile::kUncuttable) {
        uncuttable.emplace(output(), old);
      }
      const ChildResult result = run(options);
      if (setup.end_signal == 0) {
        EXPECT_TRUE(result.exited && result.exit_status == 0) << context;
      } else {
        EXPECT_EQ(result.signal, setup.end_signal) << context;
      }
      EXPECT_EQ(result.standard_error, error_open ? setup.report : "") << context;
      EXPECT_EQ(uncuttable ? uncuttable->content() : read_file(output()), setup.file) << context;
    }
  }
}

// Signals the caller blocked stay blocked all along: one pending since before the start,
// or raised by the failing write itself (SIGPIPE), must not replace the report and the
// abort with a silent end by that signal; a SIGABRT the caller blocked still ends it.
TEST_F(Program, SignalsTheCallerBlockedNeverReplaceAFailuresReport) {
  const std::vector<int> blocked = {SIGHUP, SIGUSR1, SIGPIPE, SIGALRM};
  write_file(output(), "old content\n");
  chmod(output().c_str(), 0444);
  ChildOptions options;
  options.unprivileged = true;
  options.blocked_signals = blocked;
  options.pending_signals = blocked;
  options.blocked_signals.push_back(SIGABRT);  // the abort still ends it
  expect_abort(run(options), diagnostic("write start: can't write file", true, true));
  EXPECT_EQ(read_file(output()), "old content\n");

  unlink(output().c_str());
  const int reader = small_fifo_reader(output());
  ASSERT_GE(reader, 0);
  if (table_fits_the_pipe(reader)) {
    GTEST_SKIP() << kTableFitsThePipe;
  }
  ChildOptions fifo_options;
  fifo_options.blocked_signals = {SIGPIPE};
  RunningProgram program = start(fifo_options);
  ASSERT_TRUE(wait_until_blocked_in(program.pid, kPpollCall, start_limit()));
  close(reader);  // the reader leaves with the pipe full
  expect_abort(finish(program), write_failure("Broken pipe"));
}

// With no descriptor to spare, the open fails, and the report still goes out: poll
// cannot watch descriptor 2 then. With standard input closed and room for three
// descriptors, the open takes descriptor 0 and the move above the standard ones fails:
// the report gives that cause, and the file is as it was, absent or untouched. With room
// for one descriptor above the standard ones, the run takes it, whatever file it finds.
TEST_F(Program, ReportsTheOpenWithNoDescriptorToSpare) {
  if (emulated() || under_memcheck() || kSanitized) {
    GTEST_SKIP() << "the emulator, valgrind and the sanitizers' run-time open files of their own";
  }
  // The opens that may create or empty the file are made only with a descriptor to spare
  // above the standard streams: no file is made, and an old one that the run may write
  // but not read keeps its content.
  const std::string& table = expected_table();
  const struct {
    rlim_t open_files_limit;
    std::vector<int> closed;
    const char* old;   // null: no file
    bool write_only;   // the old file may be written, not read, by the run
    const char* left;  // the file afterwards; null: none
  } cases[] = {
      {0, {}, nullptr, false, nullptr},
      {3, {0}, nullptr, false, nullptr},
      {3, {0}, "old content\n", false, "old content\n"},
      {3, {0}, "old content\n", true, "old content\n"},
      {4, {0}, nullptr, false, table.c_str()},
      {4, {0}, "old content\n", true, table.c_str()},
      {3, {2}, nullptr, false, nullptr},  // no word: standard error was closed at start
  };
  for (const auto& c : cases) {
    const std::string context = "limit " + std::to_string(c.open_files_limit) + ", " +
                                std::to_string(c.closed.size()) + " closed, " +
                                (c.old == nullptr ? "no file"
                                 : c.write_only   ? "a write-only file"
                                                  : "a file");
    unlink(output().c_str());
    ChildOptions options;
    if (c.old != nullptr) {
      write_file(output(), c.old);
      if (c.write_only) {
        ASSERT_EQ(chmod(output().c_str(), 0222), 0);
        options.unprivileged = true;
      }
    }
    options.open_files_limit = c.open_files_limit;
    options.closed_descriptors = c.closed;
    const ChildResult result = run(options);
    if (c.left == table.c_str()) {
      EXPECT_TRUE(result.exited && result.exit_status == 0) << context;
      EXPECT_EQ(result.standard_error, "") << context;
    } else {
      const bool error_closed = std::ranges::find(c.closed, 2) != c.closed.end();
      EXPECT_EQ(result.signal, SIGABRT) << context;
      EXPECT_EQ(result.standard_error,
                error_closed ? "" : diagnostic("open: Too many open files", false, false))
          << context;
    }
    if (c.left == nullptr) {
      EXPECT_NE(access(output().c_str(), F_OK), 0) << context << ": a file was left";
    } else {
      ASSERT_EQ(chmod(output().c_str(), 0644), 0) << context << ": the file was removed";
      EXPECT_EQ(read_file(output()), c.left) << context;
    }
  }
}

// A limit of no descriptors set during the wait for a slow reader makes ppoll refuse to
// watch the output; the run waits on by other means and hands over the whole table.
TEST_F(Program, WaitsOnForASlowReaderWhenNoDescriptorMayBeWatched) {
  if (kSanitized) {
    GTEST_SKIP() << "the leak checker opens files of its own at the end";
  }
  const int reader = small_fifo_reader(output());
  ASSERT_GE(reader, 0);
  if (table_fits_the_pipe(reader)) {
    GTEST_SKIP() << kTableFitsThePipe;
  }
  RunningProgram program = start();
  ASSERT_TRUE(leave_no_descriptor_to_watch(program));
  fcntl(reader, F_SETFL, 0);
  std::string received;
  char chunk[512];  // a little at a time, so that the writer meets a full pipe again
  for (ssize_t n = 0; (n = read(reader, chunk, sizeof chunk)) > 0;) {
    received.append(chunk, static_cast<std::size_t>(n));
    usleep(100);
  }
  close(reader);
  expect_success(finish(program));
  EXPECT_TRUE(received == expected_table()) << received.size() << " bytes";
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
    write_file(output(), longer_old_file());
    ChildOptions options;
    options.file_size_limit = 1000;
    if (ignored_at_start) {
      options.ignored_signals = {SIGXFSZ};
    }
    expect_abort(run(options), write_failure("File too large"));
    ASSERT_EQ(read_file(output()), expected_lines(1, 32)) << ignored_at_start;
  }
}

// A tight stack. The stack limit holds the environment and the arguments as well as the
// program's own frames, and the kernel starts the stack at a random offset of up to 8 KiB
// (x86-64), so each run is given an environment of its own, one short variable. 16 KiB
// then holds the program's need with that offset: here 200 runs of 200 got their report
// at 16 KiB, and 98 of 100 at 12 KiB. Below its need a run may end by SIGSEGV where the
// stack would grow past the limit, and here it did so only before it touched the file or
// once the file was cut (its report lost), never between: of 500 runs at 8 to 12 KiB,
// none left a torn record, which the case holds. The sanitizers and valgrind need more
// stack for themselves, and the emulator gives the program a stack of its own.
TEST_F(Program, ATightStackLeavesNoTornRecord) {
  if (under_memcheck() || kSanitized || emulated()) {
    GTEST_SKIP() << "valgrind, the sanitizers and the emulator set the stack themselves";
  }
  const std::string& old = longer_old_file();
  const struct {
    rlim_t stack_limit;
    bool holds_the_need;
  } cases[] = {{16384, true}, {8192, false}};
  for (const auto& c : cases) {
    for (int run_number = 0; run_number < 30; ++run_number) {
      const std::string context =
          std::to_string(c.stack_limit) + " bytes of stack, run " + std::to_string(run_number);
      write_file(output(), old);
      ChildOptions options;
      options.file_size_limit = 1000;
      options.stack_limit = c.stack_limit;
      options.environment = {"VARNEL_TEST=stack"};
      const ChildResult result = run(options);
      const std::string left = read_file(output());
      if (c.holds_the_need || result.signal != SIGSEGV) {
        expect_abort(result, write_failure("File too large"));
        ASSERT_EQ(left, expected_lines(1, 32)) << context;
      } else {
        ASSERT_TRUE(left == old || left == expected_lines(1, 32))
            << context << ": " << left.size() << " bytes";
      }
    }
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
  ASSERT_TRUE(wait_until_blocked_in(program.pid, kOpenCall, start_limit()));
  expect_the_reader_gets_the_table(output(), program);
}

// A FIFO is opened for writing only from the first: another writer that waits for a
// reader keeps waiting while the program does, as it would not were the program to open
// the FIFO for update, even for an instant, and so count as its reader.
TEST_F(Program, LeavesAnotherWriterOfAFifoWaitingForAReader) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  const std::string fifo = output();
  const pid_t other_writer = fork();
  ASSERT_GE(other_writer, 0);
  if (other_writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  EXPECT_TRUE(wait_until_blocked_in(other_writer, kOpenCall, start_limit()));
  RunningProgram program = start();
  EXPECT_TRUE(wait_until_blocked_in(program.pid, kOpenCall, start_limit()));
  EXPECT_TRUE(wait_until_blocked_in(other_writer, kOpenCall, std::chrono::milliseconds(100)))
      << "the other writer found a reader";
  expect_the_reader_gets_the_table(output(), program);
  EXPECT_EQ(waitpid(other_writer, nullptr, 0), other_writer);
}

// A program a test started dies with that test: a runner killed while the program waits
// for a FIFO's reader, as a timeout kills it, leaves nothing behind, whether the program
// runs as the runner's user or as an unprivileged one.
TEST_F(Program, DiesWithTheTestThatStartedIt) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  ASSERT_EQ(chmod(output().c_str(), 0666), 0);
  for (const bool unprivileged : {false, true}) {
    const SharedWithChildren<pid_t> started;
    ChildOptions options;
    options.directory = directory_.path();
    options.unprivileged = unprivileged;
    const pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      RunningProgram program = launch_program(options);
      *started.get() = program.pid;
      pause();  // until killed, as a test that hangs would be
      _exit(0);
    }
    for (int tries = 0; tries < 1000 && *started.get() == 0; ++tries) {
      usleep(10000);
    }
    const pid_t program = *started.get();
    ASSERT_GT(program, 0);
    EXPECT_TRUE(wait_until_blocked_in(program, kOpenCall, start_limit())) << unprivileged;
    // The runner's copy of the program for an unprivileged run, which its kill leaves; its
    // path is among the program's arguments, under memcheck and an emulator too.
    std::filesystem::path copy;
    std::istringstream arguments(read_file("/proc/" + std::to_string(program) + "/cmdline"));
    for (std::string argument; std::getline(arguments, argument, '\0');) {
      if (std::filesystem::path(argument).parent_path().filename().string().starts_with(
              "varnel-bin-")) {
        copy = argument;
      }
    }
    kill(runner, SIGKILL);
    waitpid(runner, nullptr, 0);
    bool gone = false;
    for (int tries = 0; tries < 1000 && !gone; ++tries) {
      const std::string stat = read_file("/proc/" + std::to_string(program) + "/stat");
      const std::size_t end = stat.rfind(')');
      gone = end == std::string::npos || (end + 2 < stat.size() && stat[end + 2] == 'Z');
      usleep(10000);
    }
    EXPECT_TRUE(gone) << "the program outlived the test that started it, unprivileged "
                      << unprivileged;
    if (!gone) {
      kill(program, SIGKILL);
    }
    if (copy.parent_path().filename().string().starts_with("varnel-bin-")) {
      std::error_code ignored;
      std::filesystem::remove_all(copy.parent_path(), ignored);
    }
  }
}

// A stop is no failure: stopped by SIGTTOU and continued again and again while it waits
// for a FIFO's reader, as its shell may do, the run ends as a run with no stop does.
TEST_F(Program, StopsWhileWaitingForAFifoReaderAreNoFailure) {
  if (under_memcheck()) {
    GTEST_SKIP() << "valgrind does not stop its guest for a SIGTTOU it raises";
  }
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  ChildOptions options;
  options.job = ChildOptions::Job::kOwnProcessGroup;
  RunningProgram program = start(options);
  ASSERT_TRUE(wait_until_blocked_in(program.pid, kOpenCall, start_limit()));
  for (int stop = 1; stop <= 110; ++stop) {  // more than the 100 interruptions a call may take
    const long switches = context_switches(program.pid);
    kill(program.pid, SIGTTOU);
    ASSERT_TRUE(wait_until_stopped(program.pid, start_limit(), switches)) << "stop " << stop;
    kill(program.pid, SIGCONT);
    ASSERT_TRUE(wait_until_blocked_in(program.pid, kOpenCall, start_limit())) << "stop " << stop;
  }
  expect_the_reader_gets_the_table(output(), program);
}

// The ending signals, a test each: under valgrind a run takes a second, and a test of
// them all half a minute, with nothing to say meanwhile.
class EndingSignalOf : public Program, public ::testing::WithParamInterface<EndingSignal> {};
INSTANTIATE_TEST_SUITE_P(Program, EndingSignalOf, ::testing::ValuesIn(kEndingSignals),
                         [](const ::testing::TestParamInfo<EndingSignal>& instance) {
                           return "signal" + std::to_string(instance.param.number);
                         });

TEST_P(EndingSignalOf, EndsTheWaitForAFifoReader) {
  const EndingSignal& c = GetParam();
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  for (const StandardError error : kStandardErrors) {
    const std::string context = std::string(strsignal(c.number)) + ", " + name_of(error);
    RunningProgram program = start(with_standard_error(error));
    ASSERT_TRUE(wait_until_blocked_in(program.pid, kOpenCall, start_limit())) << context;
    const auto signalled = std::chrono::steady_clock::now();
    kill(program.pid, c.number);
    const ChildResult result = finish(program, end_limit());
    if (emulator_holds_the_end(error, c.end_signal)) {
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, end_limit()) << context;
    expect_ended_by(result, c, error == StandardError::kFile ? c.message : "", context);
  }
}

// Another process holds a read lease on an old varnel.d and ignores SIGIO, so the open
// for update waits out the lease's break time, some 45 s. A signal ends that wait at once,
// with the file untouched.
TEST_P(EndingSignalOf, EndsTheWaitForALeaseToBreak) {
  const EndingSignal& c = GetParam();
  write_file(output(), "old content\n");
  int ready[2] = {-1, -1};
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    std::signal(SIGIO, SIG_IGN);
    const int fd = open(output().c_str(), O_RDONLY);
    const char held = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    static_cast<void>(write(ready[1], &held, 1));
    pause();
    _exit(0);
  }
  close(ready[1]);
  char held = 'n';
  EXPECT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  if (held == 'y') {
    RunningProgram program = start();
    ASSERT_TRUE(wait_until_blocked_in(program.pid, kOpenCall, start_limit()));
    const auto signalled = std::chrono::steady_clock::now();
    kill(program.pid, c.number);
    const ChildResult result = finish(program, end_limit());
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, end_limit());
    expect_ended_by(result, c, c.message, "a lease held");
    EXPECT_EQ(read_file(output()), "old content\n");
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  if (held != 'y') {
    GTEST_SKIP() << "this file system or kernel grants no lease";
  }
}

// The same wait with no descriptor to watch, by pauses, lets every ending signal in: one
// sent while the reader has stopped reading ends the run with a prefix of the table.
TEST_P(EndingSignalOf, EndsTheWaitForASlowReaderWhenNoDescriptorMayBeWatched) {
  if (kSanitized) {
    GTEST_SKIP() << "the leak checker opens files of its own at the end";
  }
  const EndingSignal& c = GetParam();
  const int reader = small_fifo_reader(output());
  ASSERT_GE(reader, 0);
  if (table_fits_the_pipe(reader)) {
    GTEST_SKIP() << kTableFitsThePipe;
  }
  RunningProgram program = start();
  ASSERT_TRUE(leave_no_descriptor_to_watch(program));
  // One pipe's worth taken, no more: the run fills the pipe again, and pauses then, as it
  // cannot watch the output.
  std::string received;
  std::vector<char> chunk(pipe_room(reader));
  while (received.size() < chunk.size()) {
    const ssize_t n = read(reader, chunk.data(), chunk.size() - received.size());
    if (n > 0) {
      received.append(chunk.data(), static_cast<std::size_t>(n));
    } else {
      usleep(1000);
    }
  }
  // Seen in its pause, the run has filled the pipe again.
  ASSERT_TRUE(wait_until_blocked_in(program.pid, kPpollCall, start_limit()));
  kill(program.pid, c.number);
  const ChildResult result = finish(program, end_limit());
  received += read_all(reader);
  close(reader);
  expect_ended_by(result, c, c.message, "no descriptor to watch");
  EXPECT_TRUE(is_prefix_of_the_table(received)) << received.size() << " bytes";
}

// A reader that stops reading fills its pipe; a signal still ends the run at once, and
// the reader holds a prefix of the table, with no message in it.
TEST_P(EndingSignalOf, EndsARunWhoseReaderStoppedReading) {
  const EndingSignal& c = GetParam();
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  for (const StandardError error : kStandardErrors) {
    const std::string context = std::string(strsignal(c.number)) + ", " + name_of(error);
    const int reader = open(output().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int room = shrink_pipe(reader);
    ASSERT_GT(room, 0);
    if (table_fits_the_pipe(reader)) {
      GTEST_SKIP() << kTableFitsThePipe;
    }
    RunningProgram program = start(with_standard_error(error));
    ASSERT_TRUE(wait_until_blocked_in(program.pid, kPpollCall, start_limit())) << context;
    const auto signalled = std::chrono::steady_clock::now();
    kill(program.pid, c.number);
    const ChildResult result = finish(program, end_limit());
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string received = read_all(reader);
    close(reader);
    if (!emulator_holds_the_end(error, c.end_signal)) {
      EXPECT_LT(took, end_limit()) << context;
      expect_ended_by(result, c, error == StandardError::kFile ? c.message : "", context);
    }
    EXPECT_GE(received.size(), static_cast<std::size_t>(room)) << context;
    EXPECT_TRUE(is_prefix_of_the_table(received)) << context << ": " << received.size();
  }
}

// The cut comes before the message: a message that cannot be written must not leave the
// file torn for whatever ends the process meanwhile. The kill comes while the message
// waits for room, when the program is seen in poll. Under memcheck the kill would take
// valgrind's report with it, so the run ends by itself there.
TEST_F(Program, CutsTheFileAtTheFileSizeLimitEvenWhenStandardErrorIsFull) {
  write_file(output(), longer_old_file());
  ChildOptions options = with_standard_error(StandardError::kFullPipe);
  options.file_size_limit = 1000;
  RunningProgram program = start(options);
  if (!under_memcheck()) {
    EXPECT_TRUE(wait_until_blocked_in(program.pid, kPollCall, start_limit()));
    kill(program.pid, SIGKILL);
  }
  const ChildResult result = finish(program);
  EXPECT_TRUE(result.signal == (under_memcheck() ? SIGABRT : SIGKILL)) << result.signal;
  EXPECT_TRUE(result.standard_error_flags_kept);
  EXPECT_EQ(read_file(output()), expected_lines(1, 32));
}

// A terminal named varnel.d, written by a program that leads a session without one, must
// not become its controlling terminal. Output suspended (tcflow's TCOOFF) holds the run in
// its wait, where its terminal is read off /proc; TCOON lets it finish.
TEST_F(Program, DoesNotAcquireATerminalItWritesTo) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(slave, &settings), 0);
  cfmakeraw(&settings);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);
  ASSERT_EQ(symlink(terminal.c_str(), output().c_str()), 0);
  // Output suspended at once, so the run waits for room: a ^S typed on the master is
  // taken in later, by the kernel's own worker, and a slow machine may let the whole
  // table through first.
  ASSERT_EQ(tcflow(slave, TCOOFF), 0);
  ChildOptions options;
  options.job = ChildOptions::Job::kOwnSession;
  RunningProgram program = start(options);
  ASSERT_TRUE(wait_until_blocked_in(program.pid, kPpollCall, start_limit()));
  // The seventh field of /proc/<pid>/stat is the controlling terminal's device, 0 for none.
  std::istringstream stat(read_file("/proc/" + std::to_string(program.pid) + "/stat"));
  std::string field;
  for (int n = 0; n < 7; ++n) {
    stat >> field;
  }
  EXPECT_EQ(field, "0");
  ASSERT_EQ(tcflow(slave, TCOON), 0);
  std::string received;
  while (received.size() < expected_table().size()) {
    char chunk[4096];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
  expect_success(finish(program));
  close(slave);
  close(master);
  EXPECT_EQ(received, expected_table());
}

// A background job whose terminal is varnel.d, with tostop, stops at its write as any
// program does. SIGTERM then SIGCONT, as kill %1 sends them to a stopped job, ends it with
// its status: what the terminal takes at once of the table reaches it first, then the
// message goes out.
TEST_F(Program, AStoppedBackgroundRunEndsBySigtermOnceContinued) {
  if (under_memcheck()) {
    GTEST_SKIP() << "valgrind does not stop its guest for a SIGTTOU it raises";
  }
  const PseudoTerminal pty;
  ASSERT_EQ(symlink(pty.path().c_str(), output().c_str()), 0);
  ChildOptions options;
  options.job = ChildOptions::Job::kBackgroundJob;
  options.terminal = pty.path();
  RunningProgram program = start(options);
  pid_t job = -1;
  for (int tries = 0; tries < 1000 && job < 0; ++tries) {
    job = first_child(program.pid);
    usleep(1000);
  }
  ASSERT_GT(job, 0);
  ASSERT_TRUE(wait_until_stopped(job, start_limit()));
  const long switches = context_switches(job);
  kill(job, SIGCONT);  // still in the background: it stops again at the write
  ASSERT_TRUE(wait_until_stopped(job, start_limit(), switches));
  EXPECT_EQ(read_all(pty.master()), "");
  kill(job, SIGTERM);
  kill(job, SIGCONT);
  const ChildResult result = finish_background(program, end_limit());
  expect_ended_by(result, kTerminateSignal, "Killed\n", "SIGTERM, then SIGCONT");
  // How much a terminal takes at once is the kernel's; it takes something.
  const std::string received = read_all(pty.master());
  EXPECT_FALSE(received.empty());
  EXPECT_TRUE(is_prefix_of_the_table(received)) << received.size() << " bytes";
}

// A background job whose terminal is varnel.d, with tostop, that was started with SIGTTOU
// ignored: the ignore is kept, so the job is never stopped, and the terminal gets the
// whole table.
TEST_F(Program, KeepsSigttouIgnoredInTheBackgroundAndWritesToItsTerminal) {
  const PseudoTerminal pty;
  ASSERT_EQ(symlink(pty.path().c_str(), output().c_str()), 0);
  ChildOptions options;
  options.job = ChildOptions::Job::kBackgroundJob;
  options.terminal = pty.path();
  options.ignored_signals = {SIGTTOU};
  RunningProgram program = start(options);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + start_limit();
  while (received.size() < expected_table().size() && std::chrono::steady_clock::now() < deadline) {
    received += read_all(pty.master());
    usleep(1000);
  }
  expect_success(finish_background(program, end_limit()));
  EXPECT_TRUE(received == expected_table()) << received.size() << " bytes";
}

// Once the file is secured, every ending signal comes in: a quiet one that comes while a
// failure's report waits for room in a full pipe ends the run then, by its own default
// action, rather than the abort after the report.
TEST_F(Program, AQuietSignalEndsTheRunWhileAReportWaits) {
  write_file(output(), "old content\n");
  chmod(output().c_str(), 0444);
  for (const EndingSignal& c : kEndingSignals) {
    if (c.message[0] != '\0') {
      continue;
    }
    ChildOptions options = with_standard_error(StandardError::kFullPipe);
    options.unprivileged = true;
    RunningProgram program = start(options);
    ASSERT_TRUE(wait_until_blocked_in(program.pid, kPollCall, start_limit()));
    kill(program.pid, c.number);
    const ChildResult result = finish(program, end_limit());
    EXPECT_EQ(result.signal, c.end_signal) << strsignal(c.number);
    EXPECT_EQ(read_file(output()), "old content\n");
  }
}

// Seen from outside while the run waits for a slow reader, with the standard descriptors
// open or closed at start: the output's descriptor is above them, none of which refers to
// it, and it is open for writing only, without blocking and closed on exec.
TEST_F(Program, TheOutputDescriptorIsAboveTheStandardOnesAndClosedOnExec) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  for (const std::vector<int>& closed : {std::vector<int>{}, std::vector<int>{0, 1, 2}}) {
    const std::string context = std::to_string(closed.size()) + " closed";
    const int reader = open(output().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(shrink_pipe(reader), 0);
    if (table_fits_the_pipe(reader)) {
      GTEST_SKIP() << kTableFitsThePipe;
    }
    ChildOptions options;
    options.closed_descriptors = closed;
    RunningProgram program = start(options);
    ASSERT_TRUE(wait_until_blocked_in(program.pid, kPpollCall, start_limit())) << context;
    const std::string process = "/proc/" + std::to_string(program.pid);
    std::vector<int> outputs;
    for (const auto& entry : std::filesystem::directory_iterator(process + "/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == output()) {
        outputs.push_back(std::stoi(entry.path().filename().string()));
      }
    }
    ASSERT_EQ(outputs.size(), 1u) << context;
    EXPECT_GT(outputs[0], 2) << context;
    // fdinfo's flags are octal; O_CLOEXEC shows there too.
    std::istringstream info(read_file(process + "/fdinfo/" + std::to_string(outputs[0])));
    long flags = -1;
    for (std::string word; info >> word;) {
      if (word == "flags:") {
        info >> std::oct >> flags;
      }
    }
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY) << context;
    EXPECT_NE(flags & proc_nonblock_flag(), 0) << context;
    EXPECT_NE(flags & O_CLOEXEC, 0) << context;
    const std::string received = read_all(reader);  // makes room: the run goes on
    fcntl(reader, F_SETFL, 0);
    const std::string rest = read_all(reader);
    close(reader);
    expect_success(finish(program));
    EXPECT_TRUE(received + rest == expected_table()) << context;
  }
}

TEST_F(Program, WritesIntoTheNullDevice) {
  ASSERT_EQ(symlink("/dev/null", output().c_str()), 0);
  expect_success(run());
}

// An x86 program runs under an emulator too (an amd64 image on an arm64 host), and qemu-user
// hands a handler a frame the ABI would not: each signal with words still ends the run as
// natively, here from the wait for a FIFO's reader, under qemu-x86_64 where it is installed.
TEST_F(Program, EndsBySignalsUnderAnX86Emulator) {
#if defined(__x86_64__)
  const char* const emulators[] = {"/usr/bin/qemu-x86_64", "/usr/bin/qemu-x86_64-static"};
  const auto* const found =
      std::ranges::find_if(emulators, [](const char* path) { return access(path, X_OK) == 0; });
  if (found == std::end(emulators) || emulated() || under_memcheck() || kSanitized) {
    GTEST_SKIP() << "no qemu-x86_64 here (package qemu-user-static), or under a tool that "
                    "it cannot carry (valgrind, the sanitizers, another emulator)";
  }
  static const char* emulator = nullptr;
  emulator = *found;
  for (const EndingSignal& c : {kTerminateSignal, kInterruptSignal, kQuitSignal}) {
    unlink(output().c_str());
    ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
    ChildOptions options;
    options.directory = directory_.path();
    RunningProgram program = launch_in_child(options, [] {
      execl(emulator, emulator, VARNEL_BINARY, static_cast<char*>(nullptr));
      child_failed("execl");
    });
    ASSERT_TRUE(wait_until_blocked_in(program.pid, kOpenCall, start_limit())) << c.message;
    kill(program.pid, c.number);
    const ChildResult result = finish(program, end_limit());
    std::string words = result.standard_error;
    words.erase(std::min(words.find("qemu: "), words.size()));  // its note of an abort
    EXPECT_EQ(words, c.message);
    expect_ended_by(result, c, c.message);
  }
#else
  GTEST_SKIP() << "an x86-64 build's own test";
#endif
}

}  // namespace
}  // namespace varnel::testing
