// The fatal signals, raised at chosen points of a run inside a child process.
#include "signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "curves.h"
#include "output_file.h"
#include "startup.h"
#include "system_calls.h"
#include "test_support.h"

namespace varnel::testing {
namespace {

constexpr olist kOpen{0, 8, "varnel.d", "unknown", {}, "formatted", 0, {}};
constexpr cilist kWrite{0, 8, 0, "(2G15.6)", 0};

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
      send_to_self(c.number);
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
  });
  EXPECT_EQ(result.standard_error, "Interrupt\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file(output()), "old content\n");
}

// Shared with the forked child: a signal ignored at start that got another action, even
// for an instant.
struct IgnoreWatch {
  sigset_t ignored_at_start{};
  int replaced = 0;
};
IgnoreWatch* ignore_watch = nullptr;

int watching_sigaction(int number, const struct sigaction* action, struct sigaction* previous) {
  if (action != nullptr && action->sa_handler != SIG_IGN &&
      sigismember(&ignore_watch->ignored_at_start, number) == 1) {
    ignore_watch->replaced = number;
  }
  return posix_system_calls().sigaction(number, action, previous);
}

// Ignored at start, and to stay so; SIGTERM, ignored too, always gets its handler.
constexpr int kKeptIgnored[] = {SIGINT, SIGQUIT, SIGHUP, SIGALRM, SIGUSR1, SIGPIPE};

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
          raise(number);
        }
        _exit(7);
      },
      options);
  EXPECT_EQ(ignored.standard_error, "");
  EXPECT_EQ(ignored.exit_status, 7);
  EXPECT_EQ(ignore_watch->replaced, 0) << strsignal(ignore_watch->replaced);

  // SIGTERM always gets its handler.
  const ChildResult terminated = run(
      [] {
        install_signal_handlers();
        raise(SIGTERM);
        _exit(7);
      },
      options);
  EXPECT_EQ(terminated.standard_error, "Killed\n");
  EXPECT_EQ(terminated.exit_status, 1);
}

// Raises a signal from inside one system call of the output, then carries the call out.
int signal_to_raise = 0;
int raise_then_ftruncate(int fd, off_t length) {
  send_to_self(signal_to_raise);
  return posix_system_calls().ftruncate(fd, length);
}
ssize_t raise_then_write(int fd, const void* data, size_t size) {
  send_to_self(signal_to_raise);
  return posix_system_calls().write(fd, data, size);
}

// With standard descriptors closed at start the output must not take their place, or
// the message would land in the file.
TEST_F(Signals, ArrivingInsideTheFinalWriteOrCutNeitherTearNorDuplicate) {
  for (const std::vector<int>& closed :
       {std::vector<int>{}, std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    for (const std::pair<bool, EndingSignal>& point :
         {std::pair{true, kTerminateSignal}, std::pair{false, kTerminateSignal},
          std::pair{true, kHangUpSignal}, std::pair{false, kHangUpSignal},
          std::pair{false, kPowerSignal}, std::pair{false, kFirstReservedSignal},
          std::pair{false, kSecondReservedSignal}}) {
      const bool in_write = point.first;
      const EndingSignal& c = point.second;
      const std::string context = std::to_string(closed.size()) + " closed, in " +
                                  (in_write ? "write, " : "cut, ") + strsignal(c.number);
      write_file(output(), std::string(20000, 'x'));
      ChildOptions options;
      options.closed_descriptors = closed;
      const ChildResult result = run(
          [in_write, &c] {
            static SystemCalls calls = posix_system_calls();
            if (in_write) {
              calls.write = raise_then_write;
            } else {
              calls.ftruncate = raise_then_ftruncate;
            }
            signal_to_raise = c.number;
            use_system_calls(calls);
            start_program();
          },
          options);
      EXPECT_EQ(result.standard_error, closed.empty() ? c.message : "") << context;
      expect_ended_by(result, c, context);
      EXPECT_EQ(read_file(output()), expected_table()) << context;
    }
  }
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
