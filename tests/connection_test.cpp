// The connection judged by what it opened: files that change kind or appear between the
// look and the open.
#include "connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "child_process.h"
#include "expected_outcomes.h"
#include "proc_watch.h"
#include "replaced_calls.h"
#include "startup.h"
#include "system_calls.h"
#include "unit_table.h"

namespace varnel::testing {
namespace {

// Shared with the forked child: how the FIFO was written.
struct FifoWrites {
  int total = 0;
  int through_a_reading_descriptor = 0;
};
FifoWrites* fifo_writes = nullptr;

// Another process swaps a FIFO in between the look and the open: the look still saw a
// regular file.
int stat_before_the_swap(const char* path, struct stat* status) {
  const int result = posix_system_calls().stat(path, status);
  if (result == 0 && S_ISFIFO(status->st_mode)) {
    status->st_mode = (status->st_mode & ~static_cast<mode_t>(S_IFMT)) | S_IFREG;
  }
  return result;
}

ssize_t watching_write(int fd, const void* data, size_t size) {
  struct stat status = {};
  if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
    ++fifo_writes->total;
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) {
      ++fifo_writes->through_a_reading_descriptor;
    }
  }
  return posix_system_calls().write(fd, data, size);
}

TEST(Connection, AFifoFoundAfterTheLookIsWrittenForWritingOnly) {
  const SharedWithChildren<FifoWrites> shared;
  fifo_writes = shared.get();
  const TemporaryDirectory directory;
  const std::string output = directory.file("varnel.d");
  ASSERT_EQ(mkfifo(output.c_str(), 0666), 0);
  const int reader = open(output.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ChildOptions options;
  options.directory = directory.path();
  const ChildResult result = run_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) {
      calls.stat = stat_before_the_swap;
      calls.write = watching_write;
    });
    start_program();
  });
  const std::string received = read_all(reader);
  close(reader);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  EXPECT_GT(fifo_writes->total, 0);
  EXPECT_EQ(fifo_writes->through_a_reading_descriptor, 0);
  EXPECT_EQ(received, expected_table());
}

// A FIFO that the look missed and that this user may only read: the open for reading
// must not wait for a writer that never comes; the open for writing that follows it is
// refused, and so reported.
TEST(Connection, AReadOnlyFifoFoundAfterTheLookIsReportedWithoutWaiting) {
  const TemporaryDirectory directory;
  const std::string output = directory.file("varnel.d");
  ASSERT_EQ(mkfifo(output.c_str(), 0444), 0);
  ASSERT_EQ(chmod(output.c_str(), 0444), 0);
  ChildOptions options;
  options.directory = directory.path();
  options.unprivileged = true;
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.stat = stat_before_the_swap; });
    start_program();
  });
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, diagnostic("open: Permission denied", false, false));
}

// Another process makes a FIFO named varnel.d just after the exclusive create found a
// file there: the last open finds the FIFO and waits for a reader. Every ending signal
// ends that wait, as any other open's.
int open_meeting_a_new_fifo(const char* path, int flags, mode_t mode) {
  if ((flags & O_EXCL) != 0) {
    mkfifo(path, 0666);
    errno = EEXIST;
    return -1;
  }
  return posix_system_calls().open(path, flags, mode);
}

TEST(Connection, AFifoThatAppearsAfterTheExclusiveCreateLetsTheSignalsIn) {
  for (const EndingSignal& c : {kTerminateSignal, kHangUpSignal}) {
    const TemporaryDirectory directory;
    ChildOptions options;
    options.directory = directory.path();
    RunningProgram child = launch_in_child(options, [] {
      use_calls_replaced([](SystemCalls& calls) { calls.open = open_meeting_a_new_fifo; });
      start_program();
    });
    ASSERT_TRUE(wait_until_blocked_in(child.pid, kOpenCall, std::chrono::seconds(10)));
    kill(child.pid, c.number);
    const ChildResult result = finish(child, std::chrono::seconds(10));
    EXPECT_EQ(result.standard_error, c.message) << strsignal(c.number);
    expect_ended_by(result, c, strsignal(c.number));
  }
}

// A signal that comes while the run looks at the file, before it opens a FIFO that has no
// reader: the open is not made, as it would wait with the signal already taken.
int stat_with_a_signal(const char* path, struct stat* status) {
  send_to_self(SIGTERM);
  return posix_system_calls().stat(path, status);
}

TEST(Connection, NoOpenIsMadeOnceASignalHasCome) {
  const TemporaryDirectory directory;
  ASSERT_EQ(mkfifo(directory.file("varnel.d").c_str(), 0666), 0);
  ChildOptions options;
  options.directory = directory.path();
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.stat = stat_with_a_signal; });
    start_program();
  });
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "a signal at the look");
}

// Two runs start at once where there is no file: this one's open for update finds none,
// the other run creates it, and this one's read-only open then succeeds. The file can be
// written, so it is not reported as read-only: the opens start again, and the table
// goes into it.
int open_racing_another_run(const char* path, int flags, mode_t mode) {
  static bool created = false;
  if ((flags & O_ACCMODE) == O_RDWR && !created) {
    const int result = posix_system_calls().open(path, flags, mode);
    close(posix_system_calls().open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    created = true;
    return result;
  }
  return posix_system_calls().open(path, flags, mode);
}

TEST(Connection, AFileAnotherRunCreatesDuringTheOpensIsWritten) {
  const TemporaryDirectory directory;
  ChildOptions options;
  options.directory = directory.path();
  const ChildResult result = run_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.open = open_racing_another_run; });
    start_program();
  });
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  EXPECT_EQ(read_file(directory.file("varnel.d")), expected_table());
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// A pause while nothing may be watched is no try: the output says EAGAIN more often in a
// row than the bound of tries, each time ppoll may watch nothing and the run pauses, and
// then the output takes everything. The run writes the whole table.
int refusals_left = 0;
ssize_t write_refused_for_a_while(int fd, const void* data, size_t size) {
  if (refusals_left > 0) {
    --refusals_left;
    errno = EAGAIN;
    return -1;
  }
  return posix_system_calls().write(fd, data, size);
}
int ppoll_watching_nothing(pollfd* requests, nfds_t count, const timespec* timeout,
                           const sigset_t* mask) {
  if (count > 0) {
    errno = EINVAL;  // as with RLIMIT_NOFILE 0
    return -1;
  }
  return posix_system_calls().ppoll(requests, count, timeout, mask);
}

TEST(Connection, PausesWhileNothingMayBeWatchedAreNoTries) {
  const TemporaryDirectory directory;
  ChildOptions options;
  options.directory = directory.path();
  const ChildResult result = run_in_child(options, [] {
    refusals_left = 150;
    use_calls_replaced([](SystemCalls& calls) {
      calls.write = write_refused_for_a_while;
      calls.ppoll = ppoll_watching_nothing;
    });
    start_program();
  });
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  EXPECT_TRUE(read_file(directory.file("varnel.d")) == expected_table());
}

// A file that another run seems to make between the opens, for ever: the open for update
// says ENOENT every time, the read-only one finds the file. The opens start again within
// the bound of tries, then the read-only descriptor is taken, which the write refuses; and
// each restart gives its descriptor back.
int open_never_writable(const char* path, int flags, mode_t mode) {
  if (std::string_view(path) == "varnel.d" && (flags & O_ACCMODE) == O_RDWR) {
    errno = ENOENT;
    return -1;
  }
  return posix_system_calls().open(path, flags, mode);
}

int open_descriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    count += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  }
  return count;
}

TEST(Connection, OpensThatStartAgainAreBoundedAndGiveTheirDescriptorsBack) {
  const TemporaryDirectory directory;
  write_file(directory.file("varnel.d"), "old content\n");
  ChildOptions options;
  options.directory = directory.path();
  const ChildResult result = run_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.open = open_never_writable; });
    const int before = open_descriptors();
    Unit unit{};
    Stream stream{};
    unit.stream = &stream;
    std::memcpy(stream.name.data(), "varnel.d", 9);
    if (!connect(unit)) {
      _exit(3);
    }
    // The one descriptor taken, the read-only one; none left over from the restarts.
    _exit(open_descriptors() == before + 1 && !unit.writable ? 0 : 4);
  });
  EXPECT_TRUE(result.exited && result.exit_status == 0)
      << result.exit_status << " " << result.signal;
  EXPECT_EQ(read_file(directory.file("varnel.d")), "old content\n");
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// The look for a descriptor to spare before an open that may create the file finds none
// in the whole system: that open is never made, and the failure is reported as the
// system's.
int open_with_no_descriptor_in_the_system(const char* path, int flags, mode_t mode) {
  if (std::string_view(path) == "/dev/null") {
    errno = ENFILE;
    return -1;
  }
  return posix_system_calls().open(path, flags, mode);
}

TEST(Connection, NoDescriptorToSpareInTheSystemMakesNoFile) {
  const TemporaryDirectory directory;
  ChildOptions options;
  options.directory = directory.path();
  const ChildResult result = run_in_child(options, [] {
    use_calls_replaced(
        [](SystemCalls& calls) { calls.open = open_with_no_descriptor_in_the_system; });
    start_program();
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, diagnostic("open: Too many open files in system", false, false));
  EXPECT_NE(access(directory.file("varnel.d").c_str(), F_OK), 0) << "a file was made";
}

}  // namespace
}  // namespace varnel::testing
