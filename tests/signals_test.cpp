// The fatal signals, raised at chosen points of a run inside a child process.

#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <sys/ptrace.h>
#include <sys/user.h>
#endif
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "curves.h"
#include "expected_outcomes.h"
#include "job_control.h"
#include "output_file.h"
#include "proc_watch.h"
#include "replaced_calls.h"
#include "requests.h"
#include "signals.h"
#include "startup.h"
#include "system_calls.h"

namespace varnel::testing {
namespace {

constexpr olist kOpen = open_request();
constexpr cilist kWrite = write_request();

// Ends the run as the exit-time routines do: the units are closed, then the ending
// signals come in. A child that gets past it exits with 99.
void end_run() {
  f_exit();
  end_by_any_signal_that_came();
}

// `number` is sent as the first write starts; the write then takes the records whole, as
// a regular file's does.
int signal_at_first_write = 0;
ssize_t write_after_signal(int fd, const void* data, size_t size) {
  if (signal_at_first_write != 0) {
    send_to_self(std::exchange(signal_at_first_write, 0));
  }
  return posix_system_calls().write(fd, data, size);
}

class Signals : public InAFolder {};

constexpr EndingSignal kEndingSignals[] = {
    kFloatingPointSignal, kAbortSignal,     kTrapSignal,          kQuitSignal,
    kInterruptSignal,     kTerminateSignal, kHangUpSignal,        kAlarmSignal,
    kUserSignal,          kPowerSignal,     kFirstReservedSignal, kSecondReservedSignal,
};

TEST_F(Signals, EachEndsTheRunKeepingTheWholeRecordsHandedOver) {
  for (const EndingSignal& c : kEndingSignals) {
    if (emulator_dies_of_blocked_sigfpe() && c.number == SIGFPE) {
      continue;
    }
    const std::string context = strsignal(c.number);
    write_file(output(), longer_old_file());  // an old tail that must be cut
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
    write_file(output(), longer_old_file());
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
        use_calls_replaced([](SystemCalls& calls) { calls.sigaction = watching_sigaction; });
        install_signal_handlers();
        for (const int number : kKeptIgnored) {
          send_to_self(number);
        }
        end_by_any_signal_that_came();
        _exit(7);
      },
      options);
  EXPECT_EQ(ignored.standard_error, "");
  EXPECT_EQ(ignored.exit_status, 7);
  EXPECT_EQ(ignored.signal, 0) << strsignal(ignored.signal);

  // SIGTERM, SIGABRT, SIGFPE and SIGTRAP always get their handler.
  for (const EndingSignal& c :
       {kTerminateSignal, kAbortSignal, kFloatingPointSignal, kTrapSignal}) {
    if (emulator_dies_of_blocked_sigfpe() && c.number == SIGFPE) {
      continue;
    }
    ChildOptions ignoring;
    ignoring.ignored_signals = {c.number};
    static int number = 0;
    number = c.number;
    const ChildResult handled = run(
        [] {
          install_signal_handlers();
          send_to_self(number);
          end_by_any_signal_that_came();
          _exit(7);
        },
        ignoring);
    EXPECT_EQ(handled.standard_error, c.message) << strsignal(c.number);
    expect_ended_by(handled, c, strsignal(c.number));
  }
}

// The real-time signals end the run like the other quiet ones, the first and the last.
TEST_F(Signals, TheFirstAndLastRealTimeSignalsEndTheRunQuietly) {
  for (const int number : {SIGRTMIN, SIGRTMAX}) {
    if (emulator_drops_sigrtmax() && number == SIGRTMAX) {
      continue;
    }
    static int sent = 0;
    sent = number;
    write_file(output(), longer_old_file());
    const ChildResult result = run([] {
      install_signal_handlers();
      f_open(kOpen);
      write_curve_a_records(7);
      send_to_self(sent);
      end_run();
    });
    EXPECT_EQ(result.standard_error, "") << number;
    EXPECT_EQ(result.signal, number);
    EXPECT_EQ(read_file(output()), expected_lines(1, 7)) << number;
  }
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
      write_file(output, longer_old_file());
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
                signal_to_raise = c.number;
                raise_point = point;
                use_calls_replaced([](SystemCalls& calls) {
                  calls.write = raising_write;
                  calls.ftruncate = raising_ftruncate;
                });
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

// The first signal with a message to come ends the run, once, with the records handed
// over: a second one, sent as the file is cut, changes nothing. A quiet signal, sent
// during the write or as the file is cut, is held until the file is cut and ends the run
// then, before any message.
int inner_signal = 0;
int cut_raising_inner_signal(int fd, off_t length) {
  if (inner_signal != 0) {
    send_to_self(std::exchange(inner_signal, 0));
  }
  return posix_system_calls().ftruncate(fd, length);
}

// Both come as the write starts, the second just after the first.
ssize_t write_after_two_signals(int fd, const void* data, size_t size) {
  if (signal_at_first_write != 0) {
    send_to_self(std::exchange(signal_at_first_write, 0));
    send_to_self(std::exchange(inner_signal, 0));
  }
  return posix_system_calls().write(fd, data, size);
}

TEST_F(Signals, TheFirstWithAMessageEndsTheRunUnlessAQuietOneComesBeforeTheCut) {
  // The first, the second, and the end.
  const EndingSignal pairs[][3] = {
      {kTerminateSignal, kHangUpSignal, kHangUpSignal},
      {kInterruptSignal, kFirstReservedSignal, kFirstReservedSignal},
      {kQuitSignal, kTerminateSignal, kQuitSignal},
      {kTerminateSignal, kInterruptSignal, kTerminateSignal},
      {kHangUpSignal, kTerminateSignal, kHangUpSignal},
      {kPowerSignal, kQuitSignal, kPowerSignal},
  };
  // The same pairs, both sent as the write starts.
  for (const bool both_at_the_write : {false, true}) {
    for (const auto& pair : pairs) {
      const EndingSignal& outer = pair[0];
      const EndingSignal& inner = pair[1];
      // A quiet second one that comes during the write is held to the cut as well.
      const EndingSignal& end = pair[2];
      const std::string context = std::string(strsignal(outer.number)) + ", then " +
                                  strsignal(inner.number) +
                                  (both_at_the_write ? ", both at the write" : "");
      write_file(output(), longer_old_file());
      static bool both = false;
      both = both_at_the_write;
      const ChildResult result = run([&outer, &inner] {
        install_signal_handlers();
        f_open(kOpen);
        write_curve_a_records(7);
        signal_at_first_write = outer.number;
        inner_signal = inner.number;
        use_calls_replaced([](SystemCalls& calls) {
          calls.write = both ? write_after_two_signals : write_after_signal;
          calls.ftruncate = cut_raising_inner_signal;
        });
        end_run();
      });
      EXPECT_EQ(result.standard_error, end.message) << context;
      expect_ended_by(result, end, context);
      EXPECT_EQ(read_file(output()), expected_lines(1, 7)) << context;
    }
  }
}

// A signal that cuts a regular file's write short, as one may where the write waits (a
// network or FUSE file system, a listener): nothing more goes to the file, which is cut
// after the last whole record that reached it, and the run ends by the signal.
ssize_t write_cut_short_by_signal(int fd, const void* data, size_t size) {
  constexpr std::size_t kTorn = 3 * kLineLength + 7;
  if (size > kTorn) {
    send_to_self(SIGTERM);
    return posix_system_calls().write(fd, data, kTorn);
  }
  return posix_system_calls().write(fd, data, size);
}

TEST_F(Signals, OneThatCutsAWriteShortLeavesTheWholeRecordsThatReachedTheFile) {
  write_file(output(), longer_old_file());
  const ChildResult result = run([] {
    use_calls_replaced([](SystemCalls& calls) { calls.write = write_cut_short_by_signal; });
    start_program();
  });
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "short write");
  EXPECT_EQ(read_file(output()), expected_lines(1, 3));
}

// The file comes first: the end by a signal has cut it by the message's first call, so
// that whatever kills the run while the message waits finds the file secured.
off_t* size_at_message = nullptr;  // shared with the child; -1 until the message starts

int poll_noting_file_size(pollfd* requests, nfds_t count, int timeout) {
  struct stat status = {};
  if (*size_at_message < 0 && ::stat("varnel.d", &status) == 0) {
    *size_at_message = status.st_size;
  }
  return posix_system_calls().poll(requests, count, timeout);
}

TEST_F(Signals, SecureTheFileBeforeTheirMessage) {
  const SharedWithChildren<off_t> shared;
  size_at_message = shared.get();
  *size_at_message = -1;
  write_file(output(), longer_old_file());
  const ChildResult result = run([] {
    install_signal_handlers();
    f_open(kOpen);
    write_curve_a_records(7);
    signal_at_first_write = SIGTERM;
    use_calls_replaced([](SystemCalls& calls) {
      calls.write = write_after_signal;
      calls.poll = poll_noting_file_size;
    });
    end_run();
  });
  EXPECT_EQ(result.standard_error, "Killed\n");
  EXPECT_EQ(*size_at_message, 7 * kLineLength);
  EXPECT_EQ(read_file(output()), expected_lines(1, 7));
}

// A signal that comes while a failure secures the file changes nothing there: one with a
// message gives way to the failure's report and abort; a quiet one waits until the file
// is secured and then ends the run by itself, silently, as a SIGPIPE from the failing
// write does.
int failing_write(int /*fd*/, const void* /*data*/, size_t /*size*/) {
  errno = EIO;
  return -1;
}

TEST_F(Signals, ThoseArrivingWhileAFailureSecuresTheFileWaitUntilItIsSecured) {
  for (const EndingSignal& c : {kTerminateSignal, kHangUpSignal, kFirstReservedSignal}) {
    write_file(output(), longer_old_file());
    const ChildResult result = run([&c] {
      signal_to_raise = c.number;
      raise_point = Point::kBeforeCut;
      use_calls_replaced([](SystemCalls& calls) {
        calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
          return failing_write(fd, data, size);
        };
        calls.ftruncate = raising_ftruncate;
      });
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

// A signal with a message that comes while a failure closes the file is only noted: the
// failure's report and the abort follow.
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
        signal_to_raise = SIGTERM;
        use_calls_replaced([](SystemCalls& calls) { calls.close = raising_close; });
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
  options.job = ChildOptions::Job::kBackgroundJob;
  options.terminal = terminal;
  RunningProgram child = launch_in_child(options, [] {
    install_signal_handlers();
    f_open(open_request({.file_name = terminal}));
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
  write_file(output(), longer_old_file());
  const ChildResult result = run([] {
    use_calls_replaced([](SystemCalls& calls) { calls.write = broken_pipe_write; });
    start_program();
  });
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(read_file(output()), "");  // no record reached the file, and none of the old
}

// A signal that comes between the flush's look for one and its wait for a reader that
// never reads: the wait lets it in at once, rather than waiting with it.
int ppoll_after_signal(pollfd* requests, nfds_t count, const timespec* timeout,
                       const sigset_t* mask) {
  static bool sent = false;
  if (!std::exchange(sent, true)) {
    send_to_self(SIGTERM);
  }
  return posix_system_calls().ppoll(requests, count, timeout, mask);
}

TEST_F(Signals, OneThatComesJustBeforeAWaitEndsIt) {
  const int reader = small_fifo_reader(output());
  ASSERT_GE(reader, 0);
  const std::size_t room = pipe_room(reader);
  if (table_fits_the_pipe(reader)) {
    GTEST_SKIP() << kTableFitsThePipe;
  }
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.ppoll = ppoll_after_signal; });
    start_program();
  });
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "a signal just before the wait");
  EXPECT_TRUE(read_all(reader) == expected_table().substr(0, room));
  close(reader);
}

// The mask calls fail, every one or only those that install a whole mask: the signals
// still end a wait for a FIFO's reader, and a stop for job control still ends.
int failing_mask(int /*how*/, const sigset_t* /*set*/, sigset_t* /*previous*/) {
  errno = EINVAL;
  return -1;
}

int failing_whole_mask(int how, const sigset_t* set, sigset_t* previous) {
  return how == SIG_SETMASK ? failing_mask(how, set, previous)
                            : posix_system_calls().sigprocmask(how, set, previous);
}

TEST_F(Signals, EndTheWaitForAFifoReaderWhenTheMaskCallsFail) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  for (const bool every_mask_call : {true, false}) {
    static bool every = false;
    every = every_mask_call;
    ChildOptions options;
    options.directory = directory_.path();
    RunningProgram child = launch_in_child(options, [] {
      use_calls_replaced([](SystemCalls& calls) {
        calls.sigprocmask = every ? failing_mask : failing_whole_mask;
      });
      start_program();
    });
    ASSERT_TRUE(wait_until_blocked_in(child.pid, kOpenCall, std::chrono::seconds(10)));
    kill(child.pid, SIGTERM);
    const ChildResult result = finish(child, std::chrono::seconds(10));
    EXPECT_EQ(result.standard_error, "Killed\n") << every_mask_call;
    expect_ended_by(result, kTerminateSignal,
                    every ? "every mask call fails" : "SIG_SETMASK fails");
  }
}

TEST_F(Signals, AStoppedBackgroundRunEndsBySigtermWhenTheMaskCallsFail) {
  if (emulated()) {
    GTEST_SKIP() << "the emulator's stops are its own";
  }
  const PseudoTerminal pty;
  ASSERT_EQ(symlink(pty.path().c_str(), output().c_str()), 0);
  ChildOptions options;
  options.directory = directory_.path();
  options.job = ChildOptions::Job::kBackgroundJob;
  options.terminal = pty.path();
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.sigprocmask = failing_mask; });
    start_program();
  });
  pid_t job = -1;
  for (int tries = 0; tries < 1000 && job < 0; ++tries) {
    job = first_child(child.pid);
    usleep(1000);
  }
  ASSERT_GT(job, 0);
  ASSERT_TRUE(wait_until_stopped(job, std::chrono::seconds(10)));
  kill(job, SIGTERM);
  kill(job, SIGCONT);
  const ChildResult result = finish_background(child, std::chrono::seconds(10));
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "SIGTERM, then SIGCONT");
}

// Every signal at every call. Each scenario's table lists the calls that a plain run
// makes through the seam, in order, and what a signal sent just before each does. The
// plain run must make exactly those calls, with exactly the let-ins the table marks; then
// the run is repeated once per call and kind of signal, and must end as the table says.
constexpr int kWatched[] = {SIGTERM, SIGQUIT, SIGHUP};
constexpr std::size_t kWatchedCount = std::size(kWatched);
constexpr std::size_t kReaderTakes = 4096;  // what the slow reader takes in one write

struct Step {
  const char* call = "";
  Phase phase = Phase::kStarting;                 // the run's phase, as phases_of reads it
  bool names_output = false;                      // a stat or open of varnel.d
  bool after_report = false;                      // a message went out before the call
  std::size_t written_before = 0;                 // bytes of the output written before the call
  std::array<bool, kWatchedCount> open_before{};  // unblocked when the call starts
  std::array<bool, kWatchedCount> lets_in{};      // let in by the call itself
};

struct TracedRun {
  int raise_at = 0;  // the call before which `signal` is sent; 0 for none
  int signal = 0;
  bool failing_write = false;  // every write of the output fails with EIO
  bool slow_reader = false;    // every other write finds no room; a wait takes 1 ms
  int calls = 0;
  int writes = 0;
  bool reported = false;
  std::size_t written = 0;
  std::array<Step, 200> steps{};
};

TracedRun* traced = nullptr;

std::array<bool, kWatchedCount> unblocked_now() {
  sigset_t mask;
  sigemptyset(&mask);
  posix_system_calls().sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::array<bool, kWatchedCount> open{};
  for (std::size_t i = 0; i < kWatchedCount; ++i) {
    open[i] = sigismember(&mask, kWatched[i]) == 0;
  }
  return open;
}

// Counts the call and records it, or sends the signal before it; returns its step.
Step& at_call(const char* name) {
  static Step spare;
  const int number = ++traced->calls;
  if (number == traced->raise_at) {
    send_to_self(traced->signal);
  }
  if (traced->raise_at != 0 || number > static_cast<int>(traced->steps.size())) {
    return spare;
  }
  Step& step = traced->steps[static_cast<std::size_t>(number - 1)];
  step.call = name;
  step.after_report = traced->reported;
  step.written_before = traced->written;
  step.open_before = unblocked_now();
  return step;
}

void record_mask(Step& step, const sigset_t* mask, bool unblocks) {
  for (std::size_t i = 0; i < kWatchedCount; ++i) {
    step.lets_in[i] = mask != nullptr && (sigismember(mask, kWatched[i]) == 1) == unblocks;
  }
}

// Every call behind the trace; the output's write, the waits and the mask calls record
// more, and the write and the waits play the scenario's part.
bool note_call(Call call) {
  at_call(name_of(call));
  return false;
}

bool is_the_output(const char* path) { return std::string_view(path) == "varnel.d"; }

const SystemCalls kTracedCalls = [] {
  SystemCalls calls = calls_behind<note_call>();
  calls.open = [](const char* path, int flags, mode_t mode) {
    at_call("open").names_output = is_the_output(path);
    return posix_system_calls().open(path, flags, mode);
  };
  calls.stat = [](const char* path, struct stat* status) {
    at_call("stat").names_output = is_the_output(path);
    return posix_system_calls().stat(path, status);
  };
  calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
    at_call("write");
    if (traced->failing_write) {
      errno = EIO;
      return -1;
    }
    if (traced->slow_reader && ++traced->writes % 2 == 1) {
      errno = EAGAIN;
      return -1;
    }
    const ssize_t n = posix_system_calls().write(
        fd, data, traced->slow_reader && size > kReaderTakes ? kReaderTakes : size);
    traced->written += n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
  };
  calls.ppoll = [](pollfd* requests, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    Step& step = at_call("ppoll");
    record_mask(step, mask, false);
    if (mask == nullptr) {
      step.lets_in = step.open_before;
    }
    if (!traced->slow_reader || count == 0) {
      return posix_system_calls().ppoll(requests, count, timeout, mask);
    }
    constexpr timespec kReaderDelay{0, 1'000'000};  // the reader makes room meanwhile
    const int waited = posix_system_calls().ppoll(nullptr, 0, &kReaderDelay, mask);
    if (waited < 0) {
      return waited;
    }
    requests[0].revents = POLLOUT;
    return 1;
  };
  calls.write_message = [](int fd, const void* data, size_t size) -> ssize_t {
    at_call("write_message");
    traced->reported = true;
    return posix_system_calls().write_message(fd, data, size);
  };
  calls.sigprocmask = [](int how, const sigset_t* set, sigset_t* previous) {
    Step& step = at_call("sigprocmask");
    record_mask(step, how == SIG_BLOCK ? nullptr : set, how == SIG_UNBLOCK);
    return posix_system_calls().sigprocmask(how, set, previous);
  };
  return calls;
}();

enum class Scenario { kNoFile, kLongerFile, kFifoWithSlowReader, kFailingWrite };

const char* name_of(Scenario scenario) {
  switch (scenario) {
    case Scenario::kNoFile:
      return "no file";
    case Scenario::kLongerFile:
      return "a longer file";
    case Scenario::kFifoWithSlowReader:
      return "a FIFO with a slow reader";
    case Scenario::kFailingWrite:
      return "a write that fails";
  }
  return "";
}

struct SignalKind {
  const char* name;
  EndingSignal signal;
  bool blocked_by_caller;
  bool ignored_at_start;
};

constexpr SignalKind kSignalKinds[] = {
    {"one that exits", kTerminateSignal, false, false},
    {"one that aborts", kQuitSignal, false, false},
    {"a quiet one", kHangUpSignal, false, false},
    {"one the caller blocked", kTerminateSignal, true, false},
    {"one ignored at start", kInterruptSignal, false, true},
};

class SignalAtEveryCall : public Signals {
 protected:
  void SetUp() override { traced = shared_.get(); }

  // Runs the program in `scenario`, with `kind`'s signal sent before call `raise_at`
  // (none for 0); what the output received, and how the run ended.
  std::pair<std::string, ChildResult> run_scenario(Scenario scenario, const SignalKind& kind,
                                                   int raise_at) {
    unlink(output().c_str());
    int reader = -1;
    if (scenario == Scenario::kFifoWithSlowReader) {
      EXPECT_EQ(mkfifo(output().c_str(), 0666), 0);
      reader = open(output().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else if (scenario != Scenario::kNoFile) {
      write_file(output(), longer_old_file());
    }
    *traced = TracedRun{};
    traced->raise_at = raise_at;
    traced->signal = kind.signal.number;
    traced->failing_write = scenario == Scenario::kFailingWrite;
    traced->slow_reader = scenario == Scenario::kFifoWithSlowReader;
    ChildOptions options;
    if (kind.blocked_by_caller) {
      options.blocked_signals = {kind.signal.number};
    }
    if (kind.ignored_at_start) {
      options.ignored_signals = {kind.signal.number};
    }
    ChildResult result = run(
        [] {
          use_system_calls(kTracedCalls);
          start_program();
        },
        options);
    std::string received = reader >= 0 ? read_all(reader) : read_file(output());
    if (reader >= 0) {
      close(reader);
    }
    return {received, result};
  }

  SharedWithChildren<TracedRun> shared_;
};

// What a signal sent just before a call does, as two letters: for a quiet one (SIGHUP)
// and for one with a message (SIGTERM, SIGQUIT).
//   d  its default action ends the run at once, nothing touched: no handler or mask yet;
//   u  it ends the run with the output untouched: the old file, or none;
//   t  it ends the run after the whole table is written and cut;
//   r  it ends the run with the reader holding a prefix of the table: for a quiet one,
//      what was written when it came in, at the next call that lets it in; for one with a
//      message, what was written before the call and then what the reader takes at once;
//   e  quiet, after a failure: it ends the run once the file is cut, before the report;
//   E  the same after the report has gone out;
//   f  the failure's report and abort: a signal with a message never replaces them.
// The file of a failure is cut to nothing, as nothing reached it.
enum class End : char {
  kByDefaultAction = 'd',
  kOutputUntouched = 'u',
  kAfterTheTable = 't',
  kReaderHoldsAPrefix = 'r',
  kQuietBeforeTheReport = 'e',
  kQuietAfterTheReport = 'E',
  kTheFailure = 'f',
  kNeverIn = 'n',  // no letter: the signal never comes in, as the caller blocked or ignored it
};

// Each scenario's phases, in the order a plain run goes through them, and what a signal
// does in its writing phase, where the scenarios differ.
struct ScenarioPhases {
  Scenario scenario;
  std::vector<Phase> phases;
  const char* while_written;
};

const ScenarioPhases kScenarioPhases[] = {
    {Scenario::kNoFile,
     {Phase::kStarting, Phase::kWaiting, Phase::kWriting, Phase::kFilesWhole},
     "tt"},
    {Scenario::kLongerFile,
     {Phase::kStarting, Phase::kWaiting, Phase::kWriting, Phase::kFilesWhole},
     "tt"},
    {Scenario::kFifoWithSlowReader,
     {Phase::kStarting, Phase::kWaiting, Phase::kWriting, Phase::kFilesWhole},
     "rr"},
    {Scenario::kFailingWrite,
     {Phase::kStarting, Phase::kWaiting, Phase::kWriting, Phase::kEnding, Phase::kFilesWhole},
     "ef"},
};

// The letters of a signal sent just before `step`, made in `phase`: what the manual says of
// that phase.
std::string letters_at(const Step& step, Phase phase, const ScenarioPhases& row, bool handlers_in) {
  const bool fails = row.scenario == Scenario::kFailingWrite;
  switch (phase) {
    case Phase::kStarting:
      return handlers_in ? "uu" : "dd";
    case Phase::kWaiting:
      return "uu";
    case Phase::kWriting:
    case Phase::kEnding:
      return row.while_written;
    case Phase::kFilesWhole:
    case Phase::kSpeaking:
      return !fails ? "tt" : step.after_report ? "Ef" : "ef";
  }
  return "";
}

// Whether the phase lets a quiet signal in as a call starts, the one that changes the mask
// aside: the start's first, and the waits, which put their own mask in force.
bool quiet_in(Phase phase, bool handlers_in) {
  return phase == Phase::kWaiting || phase == Phase::kFilesWhole ||
         (phase == Phase::kStarting && !handlers_in);
}

// The phase of every call, read from the calls alone: before the first look at varnel.d the
// run starts; from it to the first write of the output it waits for the open; then it
// writes, up to the last cut (a FIFO has none: its last write); after that the files are
// whole. A failure's securing is the ending, its close included, which comes before the
// files are whole.
void read_phases(TracedRun& trace, bool fails) {
  const int count = trace.calls;
  const auto call = [&trace](int i) {
    return std::string_view(trace.steps[static_cast<std::size_t>(i)].call);
  };
  int named = count;
  int first_write = count;
  int last_cut = -1;
  int last_write = -1;
  for (int i = count - 1; i >= 0; --i) {
    named = trace.steps[static_cast<std::size_t>(i)].names_output ? i : named;
    first_write = call(i) == "write" ? i : first_write;
    last_cut = last_cut < 0 && call(i) == "ftruncate" ? i : last_cut;
    last_write = last_write < 0 && call(i) == "write" ? i : last_write;
  }
  const int writing_end = (last_cut >= 0 ? last_cut : last_write) + (fails ? 1 : 0);
  for (int i = 0; i < count; ++i) {
    trace.steps[static_cast<std::size_t>(i)].phase = i < named                  ? Phase::kStarting
                                                     : i < first_write          ? Phase::kWaiting
                                                     : i > writing_end          ? Phase::kFilesWhole
                                                     : fails && i > first_write ? Phase::kEnding
                                                                                : Phase::kWriting;
  }
}

TEST_F(SignalAtEveryCall, EndsTheRunWhereTheTableSays) {
  constexpr std::size_t kQuiet = 2;  // SIGHUP in kWatched
  const std::string& table = expected_table();
  const std::string failure = diagnostic("write: Input/output error", false, true);
  int runs = 0;
  for (const ScenarioPhases& row : kScenarioPhases) {
    const Scenario scenario = row.scenario;
    const bool fails = scenario == Scenario::kFailingWrite;
    const std::string old = scenario == Scenario::kLongerFile || fails ? longer_old_file() : "";
    const auto [plain_file, plain] = run_scenario(scenario, kSignalKinds[0], 0);
    TracedRun trace = *traced;
    read_phases(trace, fails);
    ASSERT_LE(trace.calls, static_cast<int>(trace.steps.size())) << name_of(scenario);
    ASSERT_EQ(plain.standard_error, fails ? failure : "") << name_of(scenario);
    ASSERT_EQ(plain_file, fails ? "" : table) << name_of(scenario);
    // The plain run: its phases in order, each call under its phase's mask, and the letters
    // each call's phase gives.
    std::vector<Phase> phases;
    std::vector<std::string> letters;
    std::vector<std::string> calls;
    bool handlers_in = false;  // the first mask call starts the phases, then the handlers go in
    for (int i = 0; i < trace.calls; ++i) {
      const Step& step = trace.steps[static_cast<std::size_t>(i)];
      if (phases.empty() || phases.back() != step.phase) {
        phases.push_back(step.phase);
      }
      const std::string call = step.call;
      calls.push_back(call + "(" + std::to_string(static_cast<int>(step.phase)) + ")");
      // A mask call that changes the phase is still made under the last one's mask.
      const Phase in_force = call == "sigprocmask" && i > 0
                                 ? trace.steps[static_cast<std::size_t>(i - 1)].phase
                                 : step.phase;
      letters.push_back(letters_at(step, in_force, row, handlers_in));
      if (call != "sigprocmask") {
        EXPECT_EQ(step.open_before[kQuiet], quiet_in(step.phase, handlers_in))
            << name_of(scenario) << ", call " << i + 1 << " (" << call << ")";
      }
      if (call == "ppoll") {  // a wait for the reader lets the quiet ones in
        EXPECT_TRUE(step.lets_in[kQuiet]) << name_of(scenario) << ", call " << i + 1;
      }
      handlers_in = handlers_in || call == "sigprocmask";
    }
    ASSERT_EQ(phases, row.phases) << name_of(scenario);
    for (const SignalKind& kind : kSignalKinds) {
      const bool quiet = kind.signal.message[0] == '\0';
      const bool never_in = kind.blocked_by_caller || kind.ignored_at_start;
      for (int at = 1; at <= trace.calls; ++at) {
        const auto index = static_cast<std::size_t>(at - 1);
        const Step& raised = trace.steps[index];
        const std::string context = std::string(name_of(scenario)) + ", " + kind.name +
                                    ", before call " + std::to_string(at) + " (" + calls[index] +
                                    ")";
        const End end = never_in ? End::kNeverIn : End{letters[index][quiet ? 0 : 1]};
        std::string file = fails ? "" : table;
        std::string message = fails ? failure : "";
        bool ends_by_it = !never_in;
        switch (end) {
          case End::kByDefaultAction:
          case End::kOutputUntouched:
            file = old;
            message = end == End::kOutputUntouched ? kind.signal.message : "";
            break;
          case End::kAfterTheTable:
            message = kind.signal.message;
            break;
          case End::kReaderHoldsAPrefix: {
            std::size_t bytes = raised.written_before;
            if (quiet) {
              std::size_t next = index;
              while (next < calls.size() && !trace.steps[next].lets_in[kQuiet]) {
                ++next;
              }
              bytes = trace.steps[next].written_before;
            } else {
              bytes += kReaderTakes;
            }
            file = table.substr(0, std::min(bytes, table.size()));
            message = kind.signal.message;
            break;
          }
          case End::kQuietBeforeTheReport:
            message = "";
            break;
          case End::kQuietAfterTheReport:
          case End::kTheFailure:
          case End::kNeverIn:
            ends_by_it = end == End::kQuietAfterTheReport;
            break;
          default:
            FAIL() << "no such letter: " << context;
        }
        const auto [received, result] = run_scenario(scenario, kind, at);
        ++runs;
        EXPECT_TRUE(received == file)
            << context << ": " << received.size() << " bytes, expected " << file.size();
        EXPECT_EQ(result.standard_error, message) << context;
        if (end == End::kByDefaultAction) {
          EXPECT_EQ(result.signal, kind.signal.number) << context;
        } else if (ends_by_it) {
          expect_ended_by(result, kind.signal, context);
        } else if (fails) {
          EXPECT_EQ(result.signal, SIGABRT) << context;
        } else {
          EXPECT_TRUE(result.exited && result.exit_status == 0) << context;
        }
      }
    }
  }
  std::printf("%d runs: five kinds of signal at every call of four scenarios\n", runs);
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// A signal that comes after the run's last look for one and before the call enters the
// kernel: the replaced call sends SIGTERM, then waits as the real call might (for a FIFO's
// reader, a lease's break, a listener's answer), until a signal comes that nobody sends.
// The run must leave that wait at once.
bool window_used = false;
void signal_in_the_window() {
  if (!std::exchange(window_used, true)) {
    send_to_self(SIGTERM);
    ppoll(nullptr, 0, nullptr, nullptr);
  }
}

bool names_the_output(const char* path) { return std::string_view(path) == "varnel.d"; }

int open_in_window(const char* path, int flags, mode_t mode) {
  if (names_the_output(path)) {
    signal_in_the_window();
  }
  return posix_system_calls().open(path, flags, mode);
}
int stat_in_window(const char* path, struct stat* status) {
  if (names_the_output(path)) {
    signal_in_the_window();
  }
  return posix_system_calls().stat(path, status);
}
int fstat_in_window(int fd, struct stat* status) {
  signal_in_the_window();
  return posix_system_calls().fstat(fd, status);
}
int ftruncate_in_window(int fd, off_t length) {
  signal_in_the_window();
  return posix_system_calls().ftruncate(fd, length);
}
bool table_written = false;
int close_in_window(int fd) {
  if (table_written) {
    signal_in_the_window();
  }
  return posix_system_calls().close(fd);
}
ssize_t write_noting_the_table(int fd, const void* data, size_t size) {
  const ssize_t n = posix_system_calls().write(fd, data, size);
  table_written = table_written || n == static_cast<ssize_t>(expected_table().size());
  return n;
}

TEST_F(Signals, OneThatComesJustBeforeACallThatMayWaitEndsIt) {
  const std::string& old = longer_old_file();
  const struct {
    const char* call;
    void (*replace)(SystemCalls& calls);
    bool table_reached_the_file;
  } cases[] = {
      {"the look at the name", [](SystemCalls& calls) { calls.stat = stat_in_window; }, false},
      {"the open", [](SystemCalls& calls) { calls.open = open_in_window; }, false},
      {"the look at the open file", [](SystemCalls& calls) { calls.fstat = fstat_in_window; },
       false},
      {"the cut", [](SystemCalls& calls) { calls.ftruncate = ftruncate_in_window; }, true},
      {"the close",
       [](SystemCalls& calls) {
         calls.write = write_noting_the_table;
         calls.close = close_in_window;
       },
       true},
  };
  for (const auto& c : cases) {
    write_file(output(), old);
    static void (*replace)(SystemCalls&) = nullptr;
    replace = c.replace;
    ChildOptions options;
    options.directory = directory_.path();
    RunningProgram child = launch_in_child(options, [] {
      use_calls_replaced(replace);
      start_program();
    });
    const ChildResult result = finish(child, std::chrono::seconds(10));
    EXPECT_EQ(result.standard_error, "Killed\n") << c.call;
    expect_ended_by(result, kTerminateSignal, c.call);
    EXPECT_TRUE(read_file(output()) == (c.table_reached_the_file ? expected_table() : old))
        << c.call;
  }
}

// A SIGABRT that the process raises itself, as the C library's checks do (fortify, the
// stack protector, std::terminate), and a SIGFPE that a fault raises cannot return to the
// flow: the handler secures the file, gives the words and aborts. Each comes once, as the
// table's write starts, before the table reached the file.
bool raised_at_the_table = false;
ssize_t write_aborting_once(int fd, const void* data, size_t size) {
  if (size == expected_table().size() && !std::exchange(raised_at_the_table, true)) {
    std::abort();
  }
  return posix_system_calls().write(fd, data, size);
}

// A check that fails once its write has returned, part of the table in the file.
ssize_t write_part_then_trap_once(int fd, const void* data, size_t size) {
  if (size == expected_table().size() && !std::exchange(raised_at_the_table, true)) {
    if (posix_system_calls().write(fd, data, 1000) == 1000) {
      raise(SIGTRAP);
    }
  }
  return posix_system_calls().write(fd, data, size);
}
ssize_t write_part_then_abort_once(int fd, const void* data, size_t size) {
  if (size == expected_table().size() && !std::exchange(raised_at_the_table, true)) {
    if (posix_system_calls().write(fd, data, 1000) == 1000) {
      std::abort();
    }
  }
  return posix_system_calls().write(fd, data, size);
}

volatile int divisor = 0;
ssize_t write_dividing_by_zero_once(int fd, const void* data, size_t size) {
  if (size == expected_table().size() && !std::exchange(raised_at_the_table, true)) {
    divisor = static_cast<int>(size) / divisor;
  }
  return posix_system_calls().write(fd, data, size);
}

// Where an integer division by zero faults: elsewhere (ARM, POWER, RISC-V) it gives a
// number.
#if defined(__x86_64__) || defined(__i386__) || defined(__s390x__)
constexpr bool kDivisionByZeroFaults = true;
#else
constexpr bool kDivisionByZeroFaults = false;
#endif

// The same once the whole table has gone into the write, before its count moves.
ssize_t write_whole_then_abort_once(int fd, const void* data, size_t size) {
  const ssize_t n = posix_system_calls().write(fd, data, size);
  if (size == expected_table().size() && !std::exchange(raised_at_the_table, true)) {
    std::abort();
  }
  return n;
}

ssize_t write_whole_then_divide_by_zero_once(int fd, const void* data, size_t size) {
  const ssize_t n = posix_system_calls().write(fd, data, size);
  if (size == expected_table().size() && !std::exchange(raised_at_the_table, true)) {
    divisor = static_cast<int>(size) / divisor;
  }
  return n;
}

// A write that takes part of the table, inside record 33, and an abort at the next one:
// the part is counted, and the end writes the rest to a regular file. Into a FIFO the next
// write finds no room, and the abort comes in the wait for it: no write is under way.
bool part_written = false;
ssize_t write_part_then_abort_at_the_next(int fd, const void* data, size_t size) {
  if (part_written && !std::exchange(raised_at_the_table, true)) {
    std::abort();
  }
  if (size == expected_table().size() && !part_written) {
    part_written = true;
    return posix_system_calls().write(fd, data, 1000);
  }
  return posix_system_calls().write(fd, data, size);
}

ssize_t write_part_then_find_no_room(int fd, const void* data, size_t size) {
  if (part_written && !raised_at_the_table) {
    errno = EAGAIN;
    return -1;
  }
  return write_part_then_abort_at_the_next(fd, data, size);
}

int ppoll_aborting_once(pollfd* requests, nfds_t count, const timespec* timeout,
                        const sigset_t* mask) {
  if (!std::exchange(raised_at_the_table, true)) {
    std::abort();
  }
  return posix_system_calls().ppoll(requests, count, timeout, mask);
}

TEST_F(Signals, OneRaisedWhereTheRunStandsEndsItFromItsHandler) {
  const struct {
    const char* how = "";
    ssize_t (*write)(int fd, const void* data, size_t size) = nullptr;
    const EndingSignal& ending;
    bool here = true;
    bool fifo = false;  // the output a FIFO whose reader reads after the run
    decltype(SystemCalls::ppoll) ppoll = nullptr;
  } cases[] = {
      {"the process's own abort", write_aborting_once, kAbortSignal, true},
      {"the process's own SIGTRAP once part of the table is written", write_part_then_trap_once,
       kTrapSignal, true},
      {"the process's own abort once part of the table is written", write_part_then_abort_once,
       kAbortSignal, true},
      // UndefinedBehaviorSanitizer reports the division and goes on.
      {"a division by zero", write_dividing_by_zero_once, kFloatingPointSignal,
       kDivisionByZeroFaults && !kSanitized},
      // A pipe keeps no count: what it may already hold is never written again.
      {"an abort once the table is in a FIFO", write_whole_then_abort_once, kAbortSignal, true,
       true},
      {"a division by zero once the table is in a FIFO", write_whole_then_divide_by_zero_once,
       kFloatingPointSignal, kDivisionByZeroFaults && !kSanitized, true},
      {"an abort at the write after one that took part of the table",
       write_part_then_abort_at_the_next, kAbortSignal, true},
      {"an abort in the wait after a write that took part of the table into a FIFO",
       write_part_then_find_no_room, kAbortSignal, true, true, ppoll_aborting_once},
  };
  for (const auto& c : cases) {
    if (!c.here) {
      continue;
    }
    unlink(output().c_str());
    int reader = -1;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
      reader = open(output().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      if (pipe_room(reader) < expected_table().size()) {
        GTEST_SKIP() << "a FIFO here holds less than the table";
      }
    } else {
      write_file(output(), longer_old_file());
    }
    static ssize_t (*write)(int, const void*, size_t) = nullptr;
    static decltype(SystemCalls::ppoll) ppoll = nullptr;
    write = c.write;
    ppoll = c.ppoll;
    ChildOptions options;
    options.directory = directory_.path();
    RunningProgram child = launch_in_child(options, [] {
      use_calls_replaced([](SystemCalls& calls) {
        calls.write = write;
        if (ppoll != nullptr) {
          calls.ppoll = ppoll;
        }
      });
      start_program();
    });
    const ChildResult result = finish(child, std::chrono::seconds(10));
    EXPECT_EQ(result.standard_error, c.ending.message) << c.how;
    EXPECT_EQ(result.signal, SIGABRT) << c.how;
    const std::string received = reader >= 0 ? read_all(reader) : read_file(output());
    EXPECT_TRUE(received == expected_table()) << c.how << ": " << received.size() << " bytes";
    if (reader >= 0) {
      close(reader);
    }
  }
}

// An end from a handler that is itself aborted, here in the close of standard error that
// it opened again to write its words, says them once and never goes back to the flow,
// even where the first abort came inside a call that a signal may leave (the output's
// close).
bool message_written = false;
ssize_t write_message_noting(int fd, const void* data, size_t size) {
  message_written = true;
  return posix_system_calls().write_message(fd, data, size);
}

int close_aborting_twice(int fd) {
  static int aborts = 0;
  if ((table_written && aborts == 0) || (message_written && aborts == 1)) {
    ++aborts;
    std::abort();
  }
  return posix_system_calls().close(fd);
}

TEST_F(Signals, AnAbortInAnEndFromAHandlerEndsItThere) {
  const std::string errors = directory_.file("errors");
  ASSERT_EQ(mkfifo(errors.c_str(), 0666), 0);
  const int reader = open(errors.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  static std::string error_path;
  error_path = errors;
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    // Standard error a FIFO, which the words reach through a descriptor of their own.
    const int fd = open(error_path.c_str(), O_WRONLY);
    if (fd < 0 || dup2(fd, STDERR_FILENO) != STDERR_FILENO) {
      child_failed("standard error as a FIFO");
    }
    close(fd);
    use_calls_replaced([](SystemCalls& calls) {
      calls.write = write_noting_the_table;
      calls.write_message = write_message_noting;
      calls.close = close_aborting_twice;
    });
    start_program();
  });
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(without_emulator_notes(read_all(reader)), "IOT Trap\n");
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_TRUE(read_file(output()) == expected_table());
  close(reader);
}

// A SIGABRT that another process sends waits for the flow like any signal from outside,
// and so does one whose sender names the run's own pid through sigqueue: only the kernel's
// own sending is trusted. So does a breakpoint's SIGTRAP, which returns past it. It comes just
// after a write into a FIFO took part of the table: the flow counts that part and its end writes
// the rest, where an end from a handler could not know what the FIFO holds and would write no more.
void abort_from_another_process() {
  const pid_t run = getpid();
  const pid_t sender = fork();
  if (sender == 0) {
    kill(run, SIGABRT);
    _exit(0);
  }
  while (sender > 0 && waitpid(sender, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void abort_queued_in_the_runs_name() {
  siginfo_t info{};
  info.si_signo = SIGABRT;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  syscall(SYS_rt_sigqueueinfo, getpid(), SIGABRT, &info);
}

void (*send_abort)() = nullptr;
constexpr std::size_t kFirstPart = 1000;
ssize_t write_part_then_abort_from_outside(int fd, const void* data, size_t size) {
  if (send_abort != nullptr) {
    const ssize_t n = posix_system_calls().write(fd, data, std::min(size, kFirstPart));
    std::exchange(send_abort, nullptr)();
    return n;
  }
  return posix_system_calls().write(fd, data, size);
}

#if defined(__x86_64__) || defined(__i386__)
// A breakpoint, whose SIGTRAP the kernel sends itself (SI_KERNEL) and then returns past.
void breakpoint() { asm volatile("int3"); }
constexpr bool kBreakpointFromTheKernel = true;
#else
void breakpoint() {}
constexpr bool kBreakpointFromTheKernel = false;
#endif

TEST_F(Signals, AnAbortFromOutsideWaitsForTheFlow) {
  const struct {
    const char* sender;
    void (*send)();
    const EndingSignal& ending;
    bool here;
  } cases[] = {
      {"another process's kill", abort_from_another_process, kAbortSignal, true},
      {"a sigqueue naming the run's pid", abort_queued_in_the_runs_name, kAbortSignal, true},
      {"a breakpoint's SIGTRAP", breakpoint, kTrapSignal, kBreakpointFromTheKernel && !emulated()},
  };
  for (const auto& c : cases) {
    if (!c.here) {
      continue;
    }
    unlink(output().c_str());
    ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
    const int reader = open(output().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    if (pipe_room(reader) < expected_table().size()) {
      GTEST_SKIP() << "a FIFO here holds less than the table";
    }
    static void (*send)() = nullptr;
    send = c.send;
    const ChildResult result = run([] {
      send_abort = send;
      use_calls_replaced(
          [](SystemCalls& calls) { calls.write = write_part_then_abort_from_outside; });
      start_program();
    });
    EXPECT_EQ(result.standard_error, c.ending.message) << c.sender;
    EXPECT_EQ(result.signal, SIGABRT) << c.sender;
    const std::string received = read_all(reader);
    EXPECT_TRUE(received == expected_table()) << c.sender << ": " << received.size() << " bytes";
    close(reader);
  }
}

// A stop is never a failure: SIGTTOU, as job control sends it to the whole group, comes
// again and again while the run waits for a slow reader; each time the run stops, and once
// continued it waits on. More stops than the bound of tries, then the reader reads all.
TEST_F(Signals, StopsWhileWaitingForASlowReaderAreNoTries) {
  if (emulated()) {
    GTEST_SKIP() << "the emulator's stops are its own";
  }
  const int reader = small_fifo_reader(output());
  ASSERT_GE(reader, 0);
  if (table_fits_the_pipe(reader)) {
    GTEST_SKIP() << kTableFitsThePipe;
  }
  ChildOptions options;
  options.directory = directory_.path();
  // A process group of its own, whose parent is in another: the kernel drops the stops of
  // an orphaned group, as the test runner's may be.
  options.job = ChildOptions::Job::kOwnProcessGroup;
  RunningProgram child = launch_in_child(options, [] { start_program(); });
  constexpr int kStops = 150;
  for (int stop = 0; stop < kStops; ++stop) {
    ASSERT_TRUE(wait_until_blocked_in(child.pid, kPpollCall, std::chrono::seconds(10)))
        << "stop " << stop;
    const long switches = context_switches(child.pid);
    kill(child.pid, SIGTTOU);
    ASSERT_TRUE(wait_until_stopped(child.pid, std::chrono::seconds(10), switches))
        << "stop " << stop;
    kill(child.pid, SIGCONT);
  }
  fcntl(reader, F_SETFL, 0);
  const std::string received = read_all(reader);
  close(reader);
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  EXPECT_TRUE(received == expected_table()) << received.size() << " bytes";
}

// The reader went with the signal, as a job does on ^C with the reader in it: a write
// meets no reader and raises SIGPIPE, which is the run's own and no new ending, whether it
// is the securing's write after the wait that the signal ended or the flow's own next
// write. The words are the first signal's.
int own_reader = -1;
bool reader_gone = false;
void reader_goes_with_sigterm() {
  if (!std::exchange(reader_gone, true)) {
    close(own_reader);
    send_to_self(SIGTERM);
  }
}
int ppoll_after_the_reader_went(pollfd* requests, nfds_t count, const timespec* timeout,
                                const sigset_t* mask) {
  if (count > 0) {
    reader_goes_with_sigterm();
  }
  return posix_system_calls().ppoll(requests, count, timeout, mask);
}
ssize_t write_after_the_reader_went(int fd, const void* data, size_t size) {
  reader_goes_with_sigterm();
  return posix_system_calls().write(fd, data, size);
}

TEST_F(Signals, ASigpipeAfterTheSignalIsNoNewEnding) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  const struct {
    const char* where;
    void (*replace)(SystemCalls& calls);
  } cases[] = {
      {"at the wait", [](SystemCalls& calls) { calls.ppoll = ppoll_after_the_reader_went; }},
      {"at a write", [](SystemCalls& calls) { calls.write = write_after_the_reader_went; }},
  };
  for (const auto& c : cases) {
    static void (*replace)(SystemCalls&) = nullptr;
    replace = c.replace;
    const ChildResult result = run([] {
      own_reader = open("varnel.d", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (own_reader < 0 || shrink_pipe(own_reader) < 0) {
        child_failed("the reader");
      }
      use_calls_replaced(replace);
      start_program();
    });
    EXPECT_EQ(result.standard_error, "Killed\n") << c.where;
    expect_ended_by(result, kTerminateSignal, c.where);
  }
}

// A signal the caller blocked stays blocked all along, while a failure's words wait for
// room too: SIGALRM, which a timer of the words' would have taken, is still blocked when
// they go.
bool* alarm_blocked_at_the_words = nullptr;  // in pages shared with the child
ssize_t write_message_noting_the_mask(int fd, const void* data, size_t size) {
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) {
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      *alarm_blocked_at_the_words = ((blocked >> (SIGALRM - 1)) & 1U) != 0;
    }
  }
  return posix_system_calls().write_message(fd, data, size);
}

TEST_F(Signals, ACallerBlockedAlarmStaysBlockedWhileTheWordsGo) {
  write_file(output(), "old content\n");
  chmod(output().c_str(), 0444);
  const SharedWithChildren<bool> blocked;
  alarm_blocked_at_the_words = blocked.get();
  ChildOptions options;
  options.unprivileged = true;
  options.blocked_signals = {SIGALRM};
  const ChildResult result = run(
      [] {
        use_calls_replaced(
            [](SystemCalls& calls) { calls.write_message = write_message_noting_the_mask; });
        start_program();
      },
      options);
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, diagnostic("write start: can't write file", true, true));
  EXPECT_TRUE(*blocked.get());
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// A quiet signal that came while a unit is still connected at the stop waits for its
// file to be cut, then ends the run by itself.
TEST_F(Signals, AQuietOneBeforeTheStopEndsTheRunOnceTheFileIsCut) {
  write_file(output(), longer_old_file());
  const ChildResult result = run([] {
    start_run();
    f_open(kOpen);
    write_curve_a_records(3);
    send_to_self(SIGUSR1);  // held: the file is being written
    s_stop("", 0);
  });
  EXPECT_EQ(result.signal, SIGUSR1);
  EXPECT_EQ(read_file(output()), expected_lines(1, 3));
}

// Every signal, sent as the first write starts over a longer old file, ends the run on
// the side the manual gives it: one with words after the file is written and cut; a quiet
// ending one by itself once the file is cut; one the run leaves at its default action
// (SIGKILL, the faults' signals) at once, the old file untouched; one whose default is to
// be ignored, or SIGXFSZ, not at all. The stops are held by their own tests.
enum class Side { kWords, kQuietAfterTheCut, kAtOnce, kNoEnd, kStop };

Side side_of(int number) {
  switch (number) {
    case SIGFPE:
    case SIGABRT:
    case SIGTRAP:
    case SIGQUIT:
    case SIGINT:
    case SIGTERM:
      return Side::kWords;
    case SIGKILL:
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGSYS:
      return Side::kAtOnce;
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGXFSZ:
      return Side::kNoEnd;
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return Side::kStop;
    default:
      return Side::kQuietAfterTheCut;  // SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, the real-time ones
  }
}

TEST_F(Signals, EachSignalEndsTheRunOnItsSide) {
  const std::string& old = longer_old_file();
  for (int number = 1; number <= SIGRTMAX; ++number) {
    const Side side = side_of(number);
    // qemu-user carries few of the guest's real-time signals to the host: beside SIGRTMAX
    // it drops the one below on armhf. The sanitizers' run-time takes the faults' signals.
    if (side == Side::kStop || (emulator_dies_of_blocked_sigfpe() && number == SIGFPE) ||
        (emulated() && number > SIGRTMIN) ||
        (kSanitized && (number == SIGSEGV || number == SIGBUS || number == SIGFPE))) {
      continue;
    }
    const std::string context = "signal " + std::to_string(number);
    write_file(output(), old);
    static int sent = 0;
    sent = number;
    const ChildResult result = run([] {
      install_signal_handlers();
      f_open(kOpen);
      write_curve_a_records(7);
      signal_at_first_write = sent;
      use_calls_replaced([](SystemCalls& calls) { calls.write = write_after_signal; });
      end_run();
    });
    const std::string file = read_file(output());
    switch (side) {
      case Side::kWords:
        EXPECT_NE(result.standard_error, "") << context;
        EXPECT_TRUE(file == expected_lines(1, 7)) << context;
        break;
      case Side::kQuietAfterTheCut:
        EXPECT_EQ(result.signal, number) << context;
        EXPECT_EQ(result.standard_error, "") << context;
        EXPECT_TRUE(file == expected_lines(1, 7)) << context;
        break;
      case Side::kAtOnce:
        EXPECT_EQ(result.signal, number) << context;
        EXPECT_TRUE(file == old) << context;
        break;
      case Side::kNoEnd:
      case Side::kStop:
        EXPECT_TRUE(result.exited && result.exit_status == 99) << context;
        EXPECT_TRUE(file == expected_lines(1, 7)) << context;
        break;
    }
  }
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// SIGTERM during a real wait for a reader, then the reader goes just before the end's
// write, as a job that ^C ends goes: the run ends by SIGTERM, not by the SIGPIPE of its
// own write. The run holds the FIFO's only other reader, and closes it there.
int inherited_reader = -1;
ssize_t write_after_the_reader_goes(int fd, const void* data, size_t size) {
  if (ending_signal_taken() != 0 && inherited_reader >= 0) {
    close(std::exchange(inherited_reader, -1));
  }
  return posix_system_calls().write(fd, data, size);
}

TEST_F(Signals, TheReaderGoingAfterASignalAtTheWaitEndsNothingMore) {
  const int reader = small_fifo_reader(output());
  ASSERT_GE(reader, 0);
  if (table_fits_the_pipe(reader)) {
    GTEST_SKIP() << kTableFitsThePipe;
  }
  inherited_reader = reader;
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.write = write_after_the_reader_goes; });
    start_program();
  });
  close(reader);  // the run's copy is the reader now
  ASSERT_TRUE(wait_until_blocked_in(child.pid, kPpollCall, std::chrono::seconds(10)));
  kill(child.pid, SIGTERM);
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "the reader gone at the end's write");
}

// The file comes first, for an end from a handler too: when the words of the run's own
// abort look for room on standard error, varnel.d already holds the whole table.
struct FileAtTheWords {
  bool looked = false;
  bool whole = false;
};
FileAtTheWords* at_the_words = nullptr;

int poll_looking_at_the_file(pollfd* requests, nfds_t count, int timeout) {
  if (!at_the_words->looked) {
    at_the_words->looked = true;
    at_the_words->whole = read_file("varnel.d") == expected_table();
  }
  return posix_system_calls().poll(requests, count, timeout);
}

TEST_F(Signals, AnEndFromAHandlerHasTheFileWholeBeforeItsWords) {
  const SharedWithChildren<FileAtTheWords> shared;
  at_the_words = shared.get();
  write_file(output(), longer_old_file());
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) {
      calls.write = write_aborting_once;
      calls.poll = poll_looking_at_the_file;
    });
    start_program();
  });
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_TRUE(at_the_words->looked);
  EXPECT_TRUE(at_the_words->whole);
}

// SIGTERM ends the wait for a FIFO's reader; a SIGINT that comes while "Killed" waits
// for room (the words' poll) changes nothing: "Killed" once, status 1.
// The words' poll, interrupted once by `signal_at_the_words`, as a poll that waits on a
// full standard error is when the signal comes.
int signal_at_the_words = 0;
int poll_with_a_signal_once(pollfd* requests, nfds_t count, int timeout) {
  if (signal_at_the_words != 0) {
    send_to_self(std::exchange(signal_at_the_words, 0));
    errno = EINTR;
    return -1;
  }
  return posix_system_calls().poll(requests, count, timeout);
}

TEST_F(Signals, ASecondSignalWhileTheWordsWaitChangesNothing) {
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    signal_at_the_words = SIGINT;
    use_calls_replaced([](SystemCalls& calls) { calls.poll = poll_with_a_signal_once; });
    start_program();
  });
  ASSERT_TRUE(wait_until_blocked_in(child.pid, kOpenCall, std::chrono::seconds(10)));
  kill(child.pid, SIGTERM);
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "SIGINT while the words wait");
}

// A stop runs the exit-time routines a caller registered before the run; and a SIGTERM
// that comes while "STOP code" waits on a full standard error still ends the run with
// status 1.
bool* caller_routine_ran = nullptr;
void caller_routine() { *caller_routine_ran = true; }

TEST_F(Signals, AStopRunsTheCallersRoutinesAndTakesASignalInItsWords) {
  const SharedWithChildren<bool> ran;
  caller_routine_ran = ran.get();
  ChildOptions options;
  options.directory = directory_.path();
  const ChildResult plain = run(
      [] {
        static_cast<void>(std::atexit(caller_routine));
        start_run();
        s_stop("", 0);
      },
      options);
  EXPECT_TRUE(plain.exited && plain.exit_status == 0);
  EXPECT_TRUE(*ran.get());

  options.standard_error_pipe = ChildOptions::Pipe::kFull;
  const ChildResult signalled = run(
      [] {
        signal_at_the_words = SIGTERM;
        use_calls_replaced([](SystemCalls& calls) { calls.poll = poll_with_a_signal_once; });
        start_run();
        s_stop("code", 4);
      },
      options);
  expect_ended_by(signalled, kTerminateSignal, "SIGTERM while STOP code waits");
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// The window after the run's last look for a signal and before its call enters the
// kernel, with nothing replaced: the run is stopped by ptrace at the entry of the seam's
// open, of the FIFO named varnel.d, which would wait for a reader for ever. SIGTERM sent
// while it stands there must end that open at once when it goes on.
TEST_F(Signals, OneThatComesWhereTheRunStandsBeforeItsOpenEndsIt) {
#if defined(__x86_64__)
  if (emulated() || kSanitized) {
    GTEST_SKIP() << "the emulator and the sanitizers stand between the run and ptrace";
  }
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  const auto entry = reinterpret_cast<std::uintptr_t>(posix_system_calls().open);
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      child_failed("PTRACE_TRACEME");
    }
    raise(SIGSTOP);
    start_program();
  });
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
  // A breakpoint at the open's entry: the first open of a run is the FIFO's.
  errno = 0;
  const long original = ptrace(PTRACE_PEEKTEXT, child.pid, entry, nullptr);
  ASSERT_EQ(errno, 0);
  const long trap = (original & ~0xffL) | 0xcc;
  ASSERT_EQ(ptrace(PTRACE_POKETEXT, child.pid, entry, trap), 0);
  ASSERT_EQ(ptrace(PTRACE_CONT, child.pid, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << status;
  user_regs_struct registers{};
  ASSERT_EQ(ptrace(PTRACE_GETREGS, child.pid, nullptr, &registers), 0);
  ASSERT_EQ(registers.rip, entry + 1);
  // Stopped in the window: the signal comes now, and the run goes on from the entry.
  kill(child.pid, SIGTERM);
  registers.rip = entry;
  ASSERT_EQ(ptrace(PTRACE_SETREGS, child.pid, nullptr, &registers), 0);
  ASSERT_EQ(ptrace(PTRACE_POKETEXT, child.pid, entry, original), 0);
  ASSERT_EQ(ptrace(PTRACE_DETACH, child.pid, nullptr, nullptr), 0);
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "SIGTERM where the run stood before its open");
#else
  GTEST_SKIP() << "the breakpoint is written for x86-64";
#endif
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// The phases' tests: a run in a folder of its own, as the other signals' tests.
class Phases : public Signals {};

// The mask in force when the end closes the output, as the seam's close finds it.
struct MaskSeen {
  bool seen = false;
  bool quiet_held = false;     // SIGHUP
  bool stops_held = false;     // SIGTTOU
  bool faults_let_in = false;  // SIGFPE, whose handler ends the run from where it stands
};

MaskSeen* seen = nullptr;

int close_noting_the_mask(int fd) {
  if (ending_signal_taken() != 0 && !seen->seen) {
    sigset_t mask;
    sigemptyset(&mask);
    posix_system_calls().sigprocmask(SIG_BLOCK, nullptr, &mask);
    *seen = {true, sigismember(&mask, SIGHUP) == 1, sigismember(&mask, SIGTTOU) == 1,
             sigismember(&mask, SIGFPE) == 0};
  }
  return posix_system_calls().close(fd);
}

// SIGTERM sent just before the flow's cut, then a wait that only a signal ends: the jump
// leaves it. The end's own cut, the next, first does what `in_the_ends_cut` does.
void (*in_the_ends_cut)() = nullptr;
int ftruncate_after_a_jump(int fd, off_t length) {
  static int calls = 0;
  if (++calls == 1) {
    send_to_self(SIGTERM);
    ppoll(nullptr, 0, nullptr, nullptr);
  } else if (calls == 2 && in_the_ends_cut != nullptr) {
    in_the_ends_cut();
  }
  return posix_system_calls().ftruncate(fd, length);
}

// A jump out of a handler keeps the handler's mask, and a wait's: the end that follows
// must hold the quiet signals and the stops, and let the faults' handler in, whatever the
// mask was where the signal landed.
TEST_F(Phases, TheEndAfterAJumpHoldsItsOwnMask) {
  const SharedWithChildren<MaskSeen> shared;
  seen = shared.get();
  const struct {
    const char* where;
    bool fifo;  // a wait for a reader that never reads, which SIGTERM from outside leaves
  } cases[] = {{"the cut", false}, {"the wait for a reader", true}};
  for (const auto& c : cases) {
    *seen = MaskSeen{};
    unlink(output().c_str());
    int reader = -1;
    if (c.fifo) {
      reader = small_fifo_reader(output());
      ASSERT_GE(reader, 0);
      if (table_fits_the_pipe(reader)) {
        GTEST_SKIP() << kTableFitsThePipe;
      }
    } else {
      write_file(output(), longer_old_file());
    }
    static bool fifo = false;
    fifo = c.fifo;
    in_the_ends_cut = nullptr;
    ChildOptions options;
    options.directory = directory_.path();
    RunningProgram child = launch_in_child(options, [] {
      use_calls_replaced([](SystemCalls& calls) {
        calls.close = close_noting_the_mask;
        if (!fifo) {
          calls.ftruncate = ftruncate_after_a_jump;
        }
      });
      start_program();
    });
    if (c.fifo) {
      ASSERT_TRUE(wait_until_blocked_in(child.pid, kPpollCall, std::chrono::seconds(10)));
      kill(child.pid, SIGTERM);
    }
    const ChildResult result = finish(child, std::chrono::seconds(10));
    EXPECT_EQ(result.standard_error, "Killed\n") << c.where;
    expect_ended_by(result, kTerminateSignal, c.where);
    EXPECT_TRUE(seen->seen) << c.where;
    EXPECT_TRUE(seen->quiet_held) << c.where;
    EXPECT_TRUE(seen->stops_held) << c.where;
    EXPECT_TRUE(seen->faults_let_in) << c.where;
    if (reader >= 0) {
      close(reader);
    }
  }
}

// A signal in the end's cut, after a jump out of the flow's. A fault's handler takes the
// end over: the file is secured, and its words go out. A quiet signal, a real-time one the
// C library keeps for itself, waits for the cut and then ends the run before the words.
TEST_F(Phases, ASignalInTheEndsCutAfterAJumpFindsTheFileSecured) {
  const struct {
    const char* what;
    void (*send)();
    const char* words;
    int signal;
  } cases[] = {
      {"a fault", [] { raise(SIGFPE); }, "Floating Exception\n", SIGABRT},
      {"a quiet signal", [] { send_to_self(kSecondReservedSignal.number); }, "",
       kSecondReservedSignal.number},
  };
  for (const auto& c : cases) {
    write_file(output(), longer_old_file());
    in_the_ends_cut = c.send;
    ChildOptions options;
    options.directory = directory_.path();
    RunningProgram child = launch_in_child(options, [] {
      use_calls_replaced([](SystemCalls& calls) { calls.ftruncate = ftruncate_after_a_jump; });
      start_program();
    });
    const ChildResult result = finish(child, std::chrono::seconds(10));
    EXPECT_EQ(result.standard_error, c.words) << c.what;
    EXPECT_EQ(result.signal, c.signal) << c.what;
    EXPECT_TRUE(read_file(output()) == expected_table()) << c.what;
  }
}

// A fault in the flow's cut ends the run from its handler, whose end holds the quiet signals
// and SIGTTOU's stops while it secures, as the flow's end does, and lets the faults in.
bool cut_faulted = false;
int ftruncate_faulting_once(int fd, off_t length) {
  if (!std::exchange(cut_faulted, true)) {
    raise(SIGFPE);
  }
  return posix_system_calls().ftruncate(fd, length);
}

int close_noting_the_mask_after_the_fault(int fd) {
  if (cut_faulted && !seen->seen) {
    sigset_t mask;
    sigemptyset(&mask);
    posix_system_calls().sigprocmask(SIG_BLOCK, nullptr, &mask);
    *seen = {true, sigismember(&mask, SIGHUP) == 1, sigismember(&mask, SIGTTOU) == 1,
             sigismember(&mask, SIGTRAP) == 0};
  }
  return posix_system_calls().close(fd);
}

TEST_F(Phases, AnEndFromAHandlerHoldsItsOwnMask) {
  const SharedWithChildren<MaskSeen> shared;
  seen = shared.get();
  write_file(output(), longer_old_file());
  const ChildResult result = run([] {
    use_calls_replaced([](SystemCalls& calls) {
      calls.ftruncate = ftruncate_faulting_once;
      calls.close = close_noting_the_mask_after_the_fault;
    });
    start_program();
  });
  EXPECT_EQ(result.standard_error, "Floating Exception\n");
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_TRUE(seen->seen);
  EXPECT_TRUE(seen->quiet_held);
  EXPECT_TRUE(seen->stops_held);
  EXPECT_TRUE(seen->faults_let_in);
}

// Once the last file is cut every signal comes in: a quiet one ends a close that waits (a
// network file system's flush), with the file whole.
bool table_cut = false;
int ftruncate_noting_the_cut(int fd, off_t length) {
  const int result = posix_system_calls().ftruncate(fd, length);
  table_cut = result == 0;
  return result;
}

int close_that_waits_after_the_cut(int fd) {
  if (table_cut) {
    send_to_self(SIGHUP);
    ppoll(nullptr, 0, nullptr, nullptr);  // until a signal comes in
  }
  return posix_system_calls().close(fd);
}

TEST_F(Phases, AQuietSignalEndsACloseThatWaitsOnceTheFileIsCut) {
  write_file(output(), longer_old_file());
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) {
      calls.ftruncate = ftruncate_noting_the_cut;
      calls.close = close_that_waits_after_the_cut;
    });
    start_program();
  });
  const ChildResult result = finish(child, std::chrono::seconds(10));
  EXPECT_EQ(result.signal, SIGHUP);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_TRUE(read_file(output()) == expected_table());
}

// Unit 9 has a record over an older, longer file when unit 8 opens a FIFO that has no
// reader yet: a quiet signal that comes while that open waits must wait for unit 9's cut.
TEST_F(Phases, AnOpenBesideAnotherUnitsOutputHoldsTheQuietSignals) {
  const std::string other = directory_.file("other.d");
  write_file(other, std::string(100, 'o'));
  ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    install_signal_handlers();
    f_open(open_request({.unit = 9, .file_name = "other.d"}));
    const cilist write_unit_9 = write_request(9);
    const float x = 1.0F;
    s_wsfe(write_unit_9);
    do_fio(1, &x, 4);
    do_fio(1, &x, 4);
    e_wsfe();
    f_open(open_request());  // waits for the FIFO's reader
    f_exit();
    end_by_any_signal_that_came();
  });
  ASSERT_TRUE(wait_until_blocked_in(child.pid, kOpenCall, std::chrono::seconds(10)));
  kill(child.pid, SIGHUP);
  const int reader = open(output().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const ChildResult result = finish(child, std::chrono::seconds(10));
  close(reader);
  EXPECT_EQ(result.signal, SIGHUP);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(read_file(other), "    1.00000        1.00000    \n");
}

// Eight units, each of whose closes at the end takes 0.6 s: an end that makes progress runs
// to its words, however long it takes.
int slow_close_once_ending(int fd) {
  if (ending_signal_taken() != 0) {
    const timespec pause{0, 600'000'000};
    nanosleep(&pause, nullptr);
  }
  return posix_system_calls().close(fd);
}

TEST_F(Signals, AnEndOfManySlowStepsRunsToItsWords) {
  const ChildResult result = run([] {
    use_calls_replaced([](SystemCalls& calls) { calls.close = slow_close_once_ending; });
    install_signal_handlers();
    for (int unit = 10; unit < 18; ++unit) {
      const std::string name = "unit" + std::to_string(unit) + ".d";
      f_open(open_request({.unit = unit, .file_name = name}));
    }
    raise(SIGTERM);
    end_run_if_signal_taken();
  });
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "eight slow closes");
}

// SIGTERM as the table's write starts; then the cut's entry takes 1.2 s, as a slow or
// network file system's may: the end still cuts the file and says its words.
int slow_ftruncate(int fd, off_t length) {
  const timespec pause{1, 200'000'000};
  nanosleep(&pause, nullptr);
  return posix_system_calls().ftruncate(fd, length);
}

TEST_F(Signals, ASlowCutEndsAsAQuickOne) {
  write_file(output(), longer_old_file());
  const ChildResult result = run([] {
    use_calls_replaced([](SystemCalls& calls) {
      calls.write = write_after_signal;
      calls.ftruncate = slow_ftruncate;
    });
    signal_at_first_write = SIGTERM;
    start_program();
  });
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "a slow cut");
  EXPECT_TRUE(read_file(output()) == expected_table()) << read_file(output()).size() << " bytes";
}

constexpr int kNoPidNamespace = 97;  // a child's status where unshare refused

// A run that waits for a FIFO's reader, standard error a full pipe: `first` comes at the
// open; while the words wait for room, `then` does what it does. The run ends as `first`
// says, with no words (the pipe is never read).
struct WhileTheWordsWait {
  const char* what;
  int first;
  std::function<void(pid_t)> then;
  EndingSignal ending;
};

void expect_end_while_the_words_wait(
    const WhileTheWordsWait& c, const std::string& output, const ChildOptions& base,
    const std::function<RunningProgram(const ChildOptions&, pid_t*)>& launch) {
  unlink(output.c_str());
  ASSERT_EQ(mkfifo(output.c_str(), 0666), 0);
  ChildOptions options = base;
  options.standard_error_pipe = ChildOptions::Pipe::kFull;
  pid_t pid = -1;
  RunningProgram child = launch(options, &pid);
  ASSERT_TRUE(wait_until_blocked_in(pid, kOpenCall, std::chrono::seconds(10))) << c.what;
  kill(pid, c.first);
  ASSERT_TRUE(wait_until_blocked_in(pid, kPollCall, std::chrono::seconds(10))) << c.what;
  c.then(pid);
  const ChildResult result = finish(child, std::chrono::seconds(20));
  if (result.exited && result.exit_status == kNoPidNamespace) {
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  EXPECT_EQ(result.standard_error, "") << c.what;
  expect_ended_by(result, c.ending, c.what);
}

ChildOptions in_folder(const std::string& directory) {
  ChildOptions options;
  options.directory = directory;
  return options;
}

RunningProgram launch_program_body(const ChildOptions& options, pid_t* pid) {
  RunningProgram child = launch_in_child(options, [] { start_program(); });
  *pid = child.pid;
  return child;
}

// A stop of 1.5 s while the words wait, as ^Z or a debugger's pause makes, then SIGCONT: the
// run ends as one that never stopped.
TEST_F(Signals, AStopWhileTheWordsWaitEndsAsARunThatNeverStopped) {
  if (emulated()) {
    GTEST_SKIP() << "the emulator's own note of its stop would fill the pipe";
  }
  const auto stop_then_continue = [](pid_t pid) {
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, SIGCONT);
  };
  expect_end_while_the_words_wait(
      {"SIGTERM, then a stop of 1.5 s", SIGTERM, stop_then_continue, kTerminateSignal}, output(),
      in_folder(directory_.path()), launch_program_body);
}

// Runs the program's start as the first process of a new PID namespace, as a container's
// command is: the child, left in the namespace of the tests, ends as it ends. `*pid` is its
// pid as the tests see it.
SharedWithChildren<pid_t>* namespace_init = nullptr;
bool has_ended(const RunningProgram& child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child.pid;
}

RunningProgram launch_as_namespace_init(const ChildOptions& options, pid_t* pid) {
  *namespace_init->get() = -1;
  RunningProgram child = launch_in_child(options, [] {
    if (unshare(CLONE_NEWPID) != 0) {
      _exit(kNoPidNamespace);
    }
    const pid_t init = fork();
    if (init == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      start_program();
    }
    *namespace_init->get() = init;
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      _exit(WEXITSTATUS(status));
    }
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    _exit(96);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (*namespace_init->get() < 0 && std::chrono::steady_clock::now() < give_up &&
         !has_ended(child)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  *pid = *namespace_init->get() > 0 ? *namespace_init->get() : child.pid;
  return child;
}

class PidNamespace : public Signals {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a PID namespace is made by root";
    }
    if (emulated()) {
      GTEST_SKIP() << "the emulator's own pid is the namespace's first";
    }
    namespace_init = &shared_;
  }
  SharedWithChildren<pid_t> shared_;
};

// A signal from a parent PID namespace, a container's host, comes with no sender the run can
// name: it is never taken for the run's own. Nor is one that another process sends with no
// signal to be queued (RLIMIT_SIGPENDING 0), which comes the same way.
TEST_F(PidNamespace, ASignalFromOutsideIsNeverTakenForTheRunsOwn) {
  for (const int later : {SIGTRAP, SIGFPE, SIGABRT}) {
    const std::string what = std::string("SIGTERM, then ") + strsignal(later) + " from outside";
    const auto send = [later](pid_t pid) { kill(pid, later); };
    expect_end_while_the_words_wait({what.c_str(), SIGTERM, send, kTerminateSignal}, output(),
                                    in_folder(directory_.path()), launch_as_namespace_init);
  }
  const ChildOptions no_queue = in_folder(directory_.path());
  const auto tgkill_trap = [](pid_t pid) { syscall(SYS_tgkill, pid, pid, SIGTRAP); };
  expect_end_while_the_words_wait(
      {"SIGTERM, then another process's tgkill of SIGTRAP with no signal queued", SIGTERM,
       tgkill_trap, kTerminateSignal},
      output(), no_queue, [](const ChildOptions& options, pid_t* pid) {
        RunningProgram child = launch_in_child(options, [] {
          const rlimit none{0, 0};
          if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) {
            child_failed("setrlimit");
          }
          start_program();
        });
        *pid = child.pid;
        return child;
      });
}

// As a PID namespace's first process, whose own signals at their default action the kernel
// drops, every end that would end the run by a signal ends it with the status a shell gives
// that signal's end, the file secured and the words said.
TEST_F(PidNamespace, EveryEndEndsTheFirstProcess) {
  ChildOptions options = in_folder(directory_.path());
  options.file_size_limit = 100;
  pid_t pid = -1;
  RunningProgram child = launch_as_namespace_init(options, &pid);
  const ChildResult failed = finish(child, std::chrono::seconds(20));
  if (failed.exited && failed.exit_status == kNoPidNamespace) {
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  // The limit holds standard error, a file here, to its first 100 bytes too.
  EXPECT_EQ(failed.standard_error, diagnostic("write: File too large", false, true).substr(0, 100));
  EXPECT_TRUE(failed.exited && failed.exit_status == 128 + SIGABRT)
      << "status " << failed.exit_status << ", signal " << failed.signal;
  EXPECT_EQ(read_file(output()), expected_lines(1, 3));
  for (const EndingSignal& c : {kQuitSignal, kTerminateSignal}) {
    unlink(output().c_str());
    ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
    RunningProgram waiting = launch_as_namespace_init(in_folder(directory_.path()), &pid);
    ASSERT_TRUE(wait_until_blocked_in(pid, kOpenCall, std::chrono::seconds(10)));
    kill(pid, c.number);
    const ChildResult result = finish(waiting, std::chrono::seconds(20));
    EXPECT_EQ(result.standard_error, c.message);
    const int status = c.exits_with_status_1 ? 1 : 128 + SIGABRT;
    EXPECT_TRUE(result.exited && result.exit_status == status)
        << strsignal(c.number) << ": status " << result.exit_status << ", signal " << result.signal;
  }
}

// The run's own abort, with no signal to be queued, comes as a signal from outside does: it
// gives way, and ends the run by SIGABRT at once, with no words and the file as it was.
TEST_F(Signals, TheRunsOwnAbortWithNoSignalQueuedEndsItAtOnce) {
  if (emulator_loses_unqueued_abort()) {
    GTEST_SKIP() << "the emulator itself dies of an abort with no signal queued";
  }
  write_file(output(), longer_old_file());
  const ChildResult result = run([] {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) {
      child_failed("setrlimit");
    }
    use_calls_replaced([](SystemCalls& calls) { calls.write = write_aborting_once; });
    start_program();
  });
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_TRUE(read_file(output()) == longer_old_file());
}

// A fault in the flow's cut ends the run from its handler; a SIGTERM from outside that comes
// during that end's own cut is recorded, and never sends the run back into the flow.
int ftruncate_faulting_then_signalled(int fd, off_t length) {
  static int calls = 0;
  if (++calls == 1) {
    raise(SIGFPE);
  } else if (calls == 2) {
    kill(getppid(), 0);  // a call between, as a sender's would be
    send_to_self(SIGTERM);
  }
  return posix_system_calls().ftruncate(fd, length);
}

TEST_F(Signals, AnEndFromAHandlerNeverGoesBackToTheFlow) {
  write_file(output(), longer_old_file());
  const ChildResult result = run([] {
    use_calls_replaced(
        [](SystemCalls& calls) { calls.ftruncate = ftruncate_faulting_then_signalled; });
    start_program();
  });
  EXPECT_EQ(result.standard_error, "Floating Exception\n");
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_TRUE(read_file(output()) == expected_table());
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// Where the kernel refuses every mask call (a seccomp filter), the wait for a slow reader puts
// no mask of its own in force: a SIGTERM the caller blocked stays out of it, and the run ends
// as if it never came once the reader drains.
TEST_F(Signals, AWaitWithNoMaskCallKeepsTheCallersBlockedSignalsOut) {
  const int reader = small_fifo_reader(output());
  ASSERT_GE(reader, 0);
  if (table_fits_the_pipe(reader)) {
    GTEST_SKIP() << kTableFitsThePipe;
  }
  ChildOptions options = in_folder(directory_.path());
  options.blocked_signals = {SIGTERM};
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.sigprocmask = failing_mask; });
    start_program();
  });
  ASSERT_TRUE(wait_until_blocked_in(child.pid, kPpollCall, std::chrono::seconds(10)));
  kill(child.pid, SIGTERM);
  std::string received;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.size() < expected_table().size() && std::chrono::steady_clock::now() < give_up) {
    pollfd request{reader, POLLIN, 0};
    poll(&request, 1, 10);
    received += read_all(reader);
  }
  const ChildResult result = finish(child, std::chrono::seconds(10));
  close(reader);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << "signal " << result.signal;
  EXPECT_TRUE(received == expected_table()) << received.size() << " bytes";
}

// Where whole masks are refused, the run's signals go in and out one way each: a quiet one
// that comes as the table's write starts, or once 1000 bytes of it are written, still waits
// for the cut.
ssize_t write_part_after_a_hang_up(int fd, const void* data, size_t size) {
  if (size == expected_table().size()) {
    send_to_self(SIGHUP);
    return posix_system_calls().write(fd, data, 1000);
  }
  return posix_system_calls().write(fd, data, size);
}

TEST_F(Signals, AQuietOneWaitsForTheCutWhereWholeMasksAreRefused) {
  const struct {
    const char* what;
    ssize_t (*write)(int, const void*, size_t);
  } cases[] = {{"as the table's write starts", write_after_signal},
               {"once 1000 bytes are written", write_part_after_a_hang_up}};
  for (const auto& c : cases) {
    write_file(output(), longer_old_file());
    static ssize_t (*write)(int, const void*, size_t) = nullptr;
    write = c.write;
    const ChildResult result = run([] {
      use_calls_replaced([](SystemCalls& calls) {
        calls.sigprocmask = failing_whole_mask;
        calls.write = write;
      });
      signal_at_first_write = SIGHUP;
      start_program();
    });
    EXPECT_EQ(result.signal, SIGHUP) << c.what;
    EXPECT_EQ(result.standard_error, "") << c.what;
    EXPECT_TRUE(read_file(output()) == expected_table())
        << c.what << ": " << read_file(output()).size() << " bytes";
  }
  // One the caller blocked, pending since before the start, is let in by no phase.
  ChildOptions options = in_folder(directory_.path());
  options.blocked_signals = {SIGHUP};
  options.pending_signals = {SIGHUP};
  const ChildResult result = run(
      [] {
        use_calls_replaced([](SystemCalls& calls) { calls.sigprocmask = failing_whole_mask; });
        start_program();
      },
      options);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << "signal " << result.signal;
  EXPECT_TRUE(read_file(output()) == expected_table());
}

// Units 8 and 9, each with one record over an older, longer file; a quiet signal comes, then
// they are closed, in either order: it waits for both cuts.
void write_one_record(int unit) {
  const float x = 1.0F;
  s_wsfe(write_request(unit));
  do_fio(1, &x, 4);
  do_fio(1, &x, 4);
  e_wsfe();
}

constexpr const char* kOneRecord = "    1.00000        1.00000    \n";

TEST_F(Signals, AQuietOneWaitsForEveryUnitsCut) {
  for (const bool eight_first : {true, false}) {
    const std::string other = directory_.file("other.d");
    write_file(output(), longer_old_file());
    write_file(other, longer_old_file());
    static bool first_is_eight = true;
    first_is_eight = eight_first;
    const ChildResult result = run([] {
      install_signal_handlers();
      f_open(open_request());
      f_open(open_request({.unit = 9, .file_name = "other.d"}));
      write_one_record(8);
      write_one_record(9);
      send_to_self(SIGHUP);
      f_clos({0, first_is_eight ? 8 : 9, {}});
      f_clos({0, first_is_eight ? 9 : 8, {}});
      end_by_any_signal_that_came();
    });
    const std::string context = eight_first ? "unit 8 first" : "unit 9 first";
    EXPECT_EQ(result.signal, SIGHUP) << context;
    EXPECT_EQ(read_file(output()), kOneRecord) << context;
    EXPECT_EQ(read_file(other), kOneRecord) << context;
  }
}

// A unit open for update and never written holds nothing back: the quiet signal ends the run
// at the written unit's close, before the run goes on.
TEST_F(Signals, AUnitNeverWrittenHoldsNoQuietSignal) {
  write_file(directory_.file("other.d"), "other\n");
  const ChildResult result = run([] {
    install_signal_handlers();
    f_open(open_request({.unit = 9, .file_name = "other.d"}));
    f_open(open_request());
    write_one_record(8);
    send_to_self(SIGHUP);
    f_clos({0, 8, {}});
    static_cast<void>(write(STDOUT_FILENO, "went on\n", 8));
    f_exit();
    end_by_any_signal_that_came();
  });
  EXPECT_EQ(result.signal, SIGHUP);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(read_file(output()), kOneRecord);
  EXPECT_EQ(read_file(directory_.file("other.d")), "other\n");
}

// The run's own abort in unit 8's write ends it from the handler, which secures unit 9 too.
TEST_F(Signals, AnEndFromAHandlerSecuresEveryUnit) {
  const std::string other = directory_.file("other.d");
  write_file(other, longer_old_file());
  const ChildResult result = run([] {
    install_signal_handlers();
    f_open(open_request({.unit = 9, .file_name = "other.d"}));
    write_one_record(9);
    f_open(open_request());
    write_one_record(8);
    use_calls_replaced([](SystemCalls& calls) {
      calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
        if (size == std::string_view(kOneRecord).size() &&
            !std::exchange(raised_at_the_table, true)) {
          std::abort();
        }
        return posix_system_calls().write(fd, data, size);
      };
    });
    f_clos({0, 8, {}});
  });
  EXPECT_EQ(result.standard_error, "IOT Trap\n");
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(read_file(other), kOneRecord);
  EXPECT_EQ(read_file(output()), kOneRecord);
}

// A handler keeps errno: with no signal to be queued, a write that fails with ENOSPC just
// after SIGTERM came is reported as that failure.
ssize_t write_failing_after_a_signal(int /*fd*/, const void* /*data*/, size_t /*size*/) {
  errno = ENOSPC;
  send_to_self(SIGTERM);  // its handler runs before kill returns, which leaves errno alone
  return -1;
}

TEST_F(Signals, AHandlerKeepsErrno) {
  const ChildResult result = run([] {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) {
      child_failed("setrlimit");
    }
    use_calls_replaced([](SystemCalls& calls) { calls.write = write_failing_after_a_signal; });
    start_program();
  });
  EXPECT_EQ(result.standard_error, diagnostic("write: No space left on device", false, true));
  EXPECT_EQ(result.signal, SIGABRT);
}

}  // namespace
}  // namespace varnel::testing
