// The fatal signals, raised at chosen points of a run inside a child process.
#include "signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "curves.h"
#include "output_file.h"
#include "signal_mask.h"
#include "startup.h"
#include "system_calls.h"
#include "test_support.h"

namespace varnel::testing {
namespace {

constexpr olist kOpen{0, 8, "varnel.d", "unknown", {}, "formatted", 0, {}};
constexpr cilist kWrite{0, 8, 0, "(2G15.6)", 0};

// Ends the run as the exit-time routines do: the units are closed, then the ending
// signals come in. A child that gets past it exits with 99.
void end_run() {
  f_exit();
  let_ending_signals_in();
}

// The first write fails with EINTR, as one does once a stop for job control ends, after
// `number` was sent: it comes in there, with the records still pending.
int signal_at_first_write = 0;
ssize_t write_interrupted_after_signal(int fd, const void* data, size_t size) {
  if (signal_at_first_write != 0) {
    send_to_self(std::exchange(signal_at_first_write, 0));
    errno = EINTR;
    return -1;
  }
  return posix_system_calls().write(fd, data, size);
}

void write_curve_a_records(int count) {
  for (int i = kFirstIndex; i < kFirstIndex + count; ++i) {
    const SampleRecord record = sample_curve_a(i);
    s_wsfe(kWrite);
    do_fio(1, &record.x, 4);
    do_fio(1, &record.y, 4);
    e_wsfe();
  }
}

class Signals : public ::testing::Test {
 protected:
  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }
  ChildResult run(const std::function<void()>& body, ChildOptions options = {}) {
    options.directory = directory_.path();
    return run_in_child(options, body);
  }

  TemporaryDirectory directory_;
};

constexpr EndingSignal kEndingSignals[] = {
    kFloatingPointSignal, kAbortSignal,     kTrapSignal,          kQuitSignal,
    kInterruptSignal,     kTerminateSignal, kHangUpSignal,        kAlarmSignal,
    kUserSignal,          kPowerSignal,     kFirstReservedSignal, kSecondReservedSignal,
};

TEST_F(Signals, EachEndsTheRunKeepingTheWholeRecordsHandedOver) {
  for (const EndingSignal& c : kEndingSignals) {
    const std::string context = strsignal(c.number);
    write_file(output(), std::string(20000, 'x'));  // an old tail that must be cut
    const ChildResult result = run([&c] {
      install_signal_handlers();
      f_open(kOpen);
      write_curve_a_records(7);
      send_to_self(c.number);  // comes in at the end, once the file is secured
      end_run();
    });
    EXPECT_EQ(result.standard_error, c.message) << context;
    expect_ended_by(result, c, context);
    EXPECT_EQ(read_file(output()), expected_lines(1, 7)) << context;
  }
}

TEST_F(Signals, LoseOnlyTheRecordBeingAssembled) {
  for (const EndingSignal& c : {kTerminateSignal, kHangUpSignal}) {
    write_file(output(), std::string(20000, 'x'));
    const ChildResult result = run([&c] {
      install_signal_handlers();
      f_open(kOpen);
      write_curve_a_records(3);
      const SampleRecord record = sample_curve_a(kFirstIndex + 3);
      s_wsfe(kWrite);
      do_fio(1, &record.x, 4);
      send_to_self(c.number);
      end_run();
    });
    expect_ended_by(result, c, strsignal(c.number));
    EXPECT_EQ(read_file(output()), expected_lines(1, 3)) << strsignal(c.number);
  }
}

TEST_F(Signals, BeforeAnyWriteLeaveTheFileUntouched) {
  write_file(output(), "old content\n");
  const ChildResult result = run([] {
    install_signal_handlers();
    f_open(kOpen);
    raise(SIGINT);
    end_run();
  });
  EXPECT_EQ(result.standard_error, "Interrupt\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file(output()), "old content\n");
}

// Shared with the forked child: the signals ignored at start.
struct IgnoreWatch {
  sigset_t ignored_at_start{};
};
IgnoreWatch* ignore_watch = nullptr;

// A signal ignored at start comes at the worst instant: just as its handler goes in,
// before its ignore is put back. It must still be dropped.
int watching_sigaction(int number, const struct sigaction* action, struct sigaction* previous) {
  const int result = posix_system_calls().sigaction(number, action, previous);
  if (action != nullptr && action->sa_handler != SIG_IGN &&
      sigismember(&ignore_watch->ignored_at_start, number) == 1) {
    raise(number);
  }
  return result;
}

// Ignored at start, and to stay so, a reserved signal among them; SIGTERM, ignored too,
// always gets its handler.
constexpr int kKeptIgnored[] = {
    SIGINT, SIGQUIT, SIGHUP, SIGALRM, SIGUSR1, SIGPIPE, kFirstReservedSignal.number};

TEST_F(Signals, ThoseIgnoredAtStartStayIgnoredAllAlong) {
  const SharedWithChildren<IgnoreWatch> shared;
  ignore_watch = shared.get();
  ChildOptions options;
  options.ignored_signals.assign(std::begin(kKeptIgnored), std::end(kKeptIgnored));
  options.ignored_signals.push_back(SIGTERM);
  sigemptyset(&ignore_watch->ignored_at_start);
  for (const int number : kKeptIgnored) {
    sigaddset(&ignore_watch->ignored_at_start, number);
  }
  const ChildResult ignored = run(
      [] {
        static SystemCalls calls = posix_system_calls();
        calls.sigaction = watching_sigaction;
        use_system_calls(calls);
        install_signal_handlers();
        for (const int number : kKeptIgnored) {
          send_to_self(number);
        }
        let_ending_signals_in();
        _exit(7);
      },
      options);
  EXPECT_EQ(ignored.standard_error, "");
  EXPECT_EQ(ignored.exit_status, 7);
  EXPECT_EQ(ignored.signal, 0) << strsignal(ignored.signal);

  // SIGTERM always gets its handler.
  const ChildResult terminated = run(
      [] {
        install_signal_handlers();
        raise(SIGTERM);
        let_ending_signals_in();
        _exit(7);
      },
      options);
  EXPECT_EQ(terminated.standard_error, "Killed\n");
  EXPECT_EQ(terminated.exit_status, 1);
}

// Raises a signal just before one system call of the output, or just after it returns.
enum class Point { kBeforeWrite, kAfterWrite, kBeforeCut, kAfterCut };
int signal_to_raise = 0;
Point raise_point = Point::kBeforeWrite;

int raising_ftruncate(int fd, off_t length) {
  if (raise_point == Point::kBeforeCut) {
    send_to_self(signal_to_raise);
  }
  const int result = posix_system_calls().ftruncate(fd, length);
  if (raise_point == Point::kAfterCut) {
    send_to_self(signal_to_raise);
  }
  return result;
}

ssize_t raising_write(int fd, const void* data, size_t size) {
  if (raise_point == Point::kBeforeWrite) {
    send_to_self(signal_to_raise);
  }
  const ssize_t result = posix_system_calls().write(fd, data, size);
  if (raise_point == Point::kAfterWrite) {
    send_to_self(signal_to_raise);
  }
  return result;
}

const char* name_of(Point point) {
  switch (point) {
    case Point::kBeforeWrite:
      return "before the write";
    case Point::kAfterWrite:
      return "after the write";
    case Point::kBeforeCut:
      return "before the cut";
    case Point::kAfterCut:
      return "after the cut";
  }
  return "";
}

// Where the table goes: a regular file over a longer old one, a FIFO, or a pipe reached
// through /proc. The reader of a FIFO or pipe reads only after the run, so a table
// handed over twice shows whole.
enum class Target { kRegularFile, kFifo, kPipe };

class TargetForOutput {
 public:
  TargetForOutput(Target target, const std::string& output) : target_(target), output_(output) {
    if (target == Target::kRegularFile) {
      write_file(output, std::string(20000, 'x'));
    } else if (target == Target::kFifo) {
      EXPECT_EQ(mkfifo(output.c_str(), 0666), 0);
      reader_ = open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      int ends[2] = {-1, -1};
      EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
      reader_ = ends[0];
      writer_ = ends[1];
      const std::string link =
          "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(writer_);
      EXPECT_EQ(symlink(link.c_str(), output.c_str()), 0);
    }
  }
  ~TargetForOutput() {
    for (const int fd : {reader_, writer_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    unlink(output_.c_str());
  }
  TargetForOutput(const TargetForOutput&) = delete;
  TargetForOutput& operator=(const TargetForOutput&) = delete;
  TargetForOutput(TargetForOutput&&) = delete;
  TargetForOutput& operator=(TargetForOutput&&) = delete;

  [[nodiscard]] std::string received() const {
    return target_ == Target::kRegularFile ? read_file(output_) : read_all(reader_);
  }

 private:
  Target target_;
  std::string output_;
  int reader_ = -1;
  int writer_ = -1;
};

// A signal that comes just before or just after a call that changes the output must
// find it whole: the table neither torn nor handed over twice. With standard descriptors
// closed at start the output must not take their place, or the message would land in it.
TEST_F(Signals, ArrivingAroundTheFinalWriteOrCutNeitherTearNorDuplicate) {
  constexpr EndingSignal kSignals[] = {kTerminateSignal, kHangUpSignal, kPowerSignal,
                                       kFirstReservedSignal, kSecondReservedSignal};
  for (const std::vector<int>& closed :
       {std::vector<int>{}, std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    for (const Target target : {Target::kRegularFile, Target::kFifo, Target::kPipe}) {
      for (const Point point :
           {Point::kBeforeWrite, Point::kAfterWrite, Point::kBeforeCut, Point::kAfterCut}) {
        if (target != Target::kRegularFile &&
            (point == Point::kBeforeCut || point == Point::kAfterCut)) {
          continue;  // only a regular file is cut
        }
        for (const EndingSignal& c : kSignals) {
          const std::string context = std::to_string(closed.size()) + " closed, target " +
                                      std::to_string(static_cast<int>(target)) + ", " +
                                      name_of(point) + ", " + strsignal(c.number);
          const TargetForOutput output_target(target, output());
          ChildOptions options;
          options.closed_descriptors = closed;
          const ChildResult result = run(
              [point, &c] {
                static SystemCalls calls = posix_system_calls();
                calls.write = raising_write;
                calls.ftruncate = raising_ftruncate;
                signal_to_raise = c.number;
                raise_point = point;
                use_system_calls(calls);
                start_program();
              },
              options);
          EXPECT_EQ(result.standard_error, closed.empty() ? c.message : "") << context;
          expect_ended_by(result, c, context);
          const std::string received = output_target.received();
          EXPECT_TRUE(received == expected_table())
              << context << ": " << received.size() << " bytes";
        }
      }
    }
  }
}

// A second ending signal that comes while a handler secures the output waits: the run
// ends as the first one says, with the records it handed over, once.
int inner_signal = 0;
ssize_t write_raising_inner_signal(int fd, const void* data, size_t size) {
  if (signal_at_first_write != 0) {
    return write_interrupted_after_signal(fd, data, size);
  }
  if (inner_signal != 0) {
    send_to_self(std::exchange(inner_signal, 0));
  }
  return posix_system_calls().write(fd, data, size);
}

TEST_F(Signals, ASecondSignalWaitsUntilTheFirstHasEndedTheRun) {
  if (kEmulatorIgnoresHandlerMasks) {
    GTEST_SKIP() << "the emulator ignores a handler's sa_mask";
  }
  const std::pair<EndingSignal, EndingSignal> pairs[] = {
      {kTerminateSignal, kHangUpSignal},
      {kInterruptSignal, kFirstReservedSignal},
      {kQuitSignal, kTerminateSignal},
  };
  for (const auto& pair : pairs) {
    const EndingSignal& outer = pair.first;
    const EndingSignal& inner = pair.second;
    const std::string context =
        std::string(strsignal(outer.number)) + ", then " + strsignal(inner.number);
    write_file(output(), std::string(20000, 'x'));
    const ChildResult result = run([&outer, &inner] {
      install_signal_handlers();
      f_open(kOpen);
      write_curve_a_records(7);
      static SystemCalls calls = posix_system_calls();
      calls.write = write_raising_inner_signal;
      signal_at_first_write = outer.number;  // the handler then writes the records
      inner_signal = inner.number;
      use_system_calls(calls);
      end_run();
    });
    EXPECT_EQ(result.standard_error, outer.message) << context;
    expect_ended_by(result, outer, context);
    EXPECT_EQ(read_file(output()), expected_lines(1, 7)) << context;
  }
}

// The file comes first: a handler cuts it before its message waits for a full standard
// error, so that whatever kills the run meanwhile finds the file secured.
TEST_F(Signals, SecureTheFileBeforeTheirMessageWaits) {
  write_file(output(), std::string(20000, 'x'));
  ChildOptions options;
  options.directory = directory_.path();
  options.standard_error_pipe = ChildOptions::Pipe::kFull;
  RunningProgram child = launch_in_child(options, [] {
    install_signal_handlers();
    f_open(kOpen);
    write_curve_a_records(7);
    static SystemCalls calls = posix_system_calls();
    calls.write = write_interrupted_after_signal;
    signal_at_first_write = SIGTERM;
    use_system_calls(calls);
    end_run();
  });
  // The message waits 0.2 s for room; a kill that comes within it must find the cut done.
  ASSERT_TRUE(wait_until_blocked_in(child.pid, kPollCall, std::chrono::milliseconds(150)));
  kill(child.pid, SIGKILL);
  const ChildResult result = finish(child);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(read_file(output()), expected_lines(1, 7));
}

// A signal that comes while a failure secures the file waits until the file is secured.
// Then a signal with a message gives way to the failure's report and abort; a quiet one
// ends the run by itself, silently, as a SIGPIPE from the failing write does.
int failing_write(int /*fd*/, const void* /*data*/, size_t /*size*/) {
  errno = EIO;
  return -1;
}

TEST_F(Signals, ThoseArrivingWhileAFailureSecuresTheFileWaitUntilItIsSecured) {
  for (const EndingSignal& c : {kTerminateSignal, kHangUpSignal, kFirstReservedSignal}) {
    write_file(output(), std::string(20000, 'x'));
    const ChildResult result = run([&c] {
      static SystemCalls calls = posix_system_calls();
      calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
        return failing_write(fd, data, size);
      };
      calls.ftruncate = raising_ftruncate;
      signal_to_raise = c.number;
      raise_point = Point::kBeforeCut;
      use_system_calls(calls);
      start_program();
    });
    const bool quiet = c.message[0] == '\0';
    EXPECT_EQ(result.signal, quiet ? c.end_signal : SIGABRT) << strsignal(c.number);
    EXPECT_EQ(result.standard_error,
              quiet ? "" : diagnostic("write: Input/output error", false, true))
        << strsignal(c.number);
    EXPECT_EQ(read_file(output()), "") << strsignal(c.number);
  }
}

// A failure outside any change of the output blocks the signals itself: one that comes
// while it closes the file waits for the report and the abort.
int raising_close(int fd) {
  send_to_self(signal_to_raise);
  return posix_system_calls().close(fd);
}

TEST_F(Signals, ThoseArrivingWhileAFailureClosesTheFileWaitForItsReport) {
  write_file(output(), "old content\n");
  chmod(output().c_str(), 0444);
  ChildOptions options;
  options.unprivileged = true;
  const ChildResult result = run(
      [] {
        static SystemCalls calls = posix_system_calls();
        calls.close = raising_close;
        signal_to_raise = SIGTERM;
        use_system_calls(calls);
        start_program();
      },
      options);
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, diagnostic("write start: can't write file", true, true));
  EXPECT_EQ(read_file(output()), "old content\n");
}

// A failure in a background job whose unit is its terminal, with tostop: securing the
// unit writes the records handed over without stopping for job control, then reports.
TEST_F(Signals, AFailureSecuresATerminalUnitWithoutStoppingInTheBackground) {
  const PseudoTerminal pty;
  static std::string terminal;
  terminal = pty.path();
  ChildOptions options;
  options.directory = directory_.path();
  options.background_terminal = terminal;
  RunningProgram child = launch_in_child(options, [] {
    install_signal_handlers();
    f_open({0, 8, terminal, "unknown", {}, "formatted", 0, {}});
    write_curve_a_records(3);
    s_wsfe(kWrite);
    const double item = 1.0;
    do_fio(1, &item, sizeof item);  // refused: a failure with records pending
  });
  const ChildResult result = finish_background(child, std::chrono::seconds(5));
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(read_all(pty.master()), expected_lines(1, 3));
}

// A write into a pipe whose reader has gone fails with EPIPE and raises SIGPIPE, as the
// system does; here the file is a regular one, so the cut shows.
ssize_t broken_pipe_write(int /*fd*/, const void* /*data*/, size_t /*size*/) {
  raise(SIGPIPE);
  errno = EPIPE;
  return -1;
}

TEST_F(Signals, AWriteIntoABrokenPipeEndsTheRunBySigpipeAfterTheCut) {
  write_file(output(), std::string(20000, 'x'));
  const ChildResult result = run([] {
    static SystemCalls calls = posix_system_calls();
    calls.write = broken_pipe_write;
    use_system_calls(calls);
    start_program();
  });
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(read_file(output()), "");  // no record reached the file, and none of the old
}

}  // namespace
}  // namespace varnel::testing
