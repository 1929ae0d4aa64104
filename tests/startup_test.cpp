// The stop of the program: its STOP message, the units closed first, and the status.
#include "startup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "child_process.h"
#include "expected_outcomes.h"
#include "output_file.h"
#include "replaced_calls.h"
#include "requests.h"

namespace varnel::testing {
namespace {

// A run in a fresh folder of its own, where it writes varnel.d.
class InAFolder : public ::testing::Test {
 protected:
  ChildResult run(const std::function<void()>& body, ChildOptions options = {}) {
    options.directory = directory_.path();
    return run_in_child(options, body);
  }
  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }

  TemporaryDirectory directory_;
};

class Stop : public InAFolder {};
class StartUp : public InAFolder {};

TEST_F(Stop, WritesItsCodeAndEndsWithStatusZero) {
  const struct {
    const char* code;
    int length;
    const char* standard_error;
  } cases[] = {
      {"", 0, ""},
      {"42", 2, "STOP 42\n"},
      {"done now", 8, "STOP done now\n"},
      {"12345", 3, "STOP 123\n"},  // the length given, not the terminator, ends the code
  };
  for (const auto& c : cases) {
    const ChildResult result = run([&c] { s_stop(c.code, c.length); });
    EXPECT_TRUE(result.exited && result.exit_status == 0) << c.code;
    EXPECT_EQ(result.standard_error, c.standard_error) << c.code;
  }
}

// A signal with a message that came after the file was closed ends the run at the stop,
// before its message: the run ends as the signal says, and the STOP text is not written.
TEST_F(Stop, ASignalThatCameBeforeEndsTheRunInsteadOfTheMessage) {
  const ChildResult result = run([] {
    start_run();
    f_open(open_request());
    write_curve_a_records(3);
    f_clos({.error_flag = 0, .unit = 8, .status = {}});
    kill(getpid(), SIGTERM);  // recorded, as the output has been opened
    s_stop("7", 1);
  });
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "SIGTERM before the stop");
  EXPECT_TRUE(read_file(output()) == expected_lines(1, 3));
}

// The message's writes, each of which first finds the file written and cut, or ends the
// run with status 3.
ssize_t write_message_after_the_file(int fd, const void* data, size_t size) {
  if (read_file("varnel.d") != expected_lines(1, 3)) {
    _exit(3);
  }
  return posix_system_calls().write_message(fd, data, size);
}

// The file comes first: a unit still connected is written, cut and closed before the
// STOP message's first write starts, whether the message then goes out or cannot.
TEST_F(Stop, ClosesTheUnitsBeforeItsMessage) {
  for (const auto pipe : {ChildOptions::Pipe::kNone, ChildOptions::Pipe::kFull}) {
    const bool full = pipe == ChildOptions::Pipe::kFull;
    write_file(output(), longer_old_file());
    ChildOptions options;
    options.standard_error_pipe = pipe;
    const ChildResult result = run(
        [] {
          use_calls_replaced(
              [](SystemCalls& calls) { calls.write_message = write_message_after_the_file; });
          f_open(open_request());
          write_curve_a_records(3);
          s_stop("1", 1);
        },
        options);
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << (full ? "full" : "plain") << " pipe: status " << result.exit_status;
    EXPECT_EQ(result.standard_error, full ? "" : "STOP 1\n");
    EXPECT_TRUE(read_file(output()) == expected_lines(1, 3));
  }
}

// The start-up registers the end by a signal that came after the last close: a run that
// ends by exit, without a stop, ends as the signal says.
TEST_F(StartUp, RegistersTheEndByASignalThatCameAfterTheLastClose) {
  const ChildResult result = run([] {
    start_run();
    f_open(open_request());
    write_curve_a_records(3);
    f_clos({.error_flag = 0, .unit = 8, .status = {}});
    kill(getpid(), SIGINT);
    std::exit(0);
  });
  EXPECT_EQ(result.standard_error, "Interrupt\n");
  expect_ended_by(result, kInterruptSignal, "SIGINT before the exit");
}

// The start-up registers the exit-time close: a run that ends by exit with a unit still
// connected has its records written and the file cut, and only then does an ending
// signal that came meanwhile, a quiet one here, come in and end it.
TEST_F(StartUp, RegistersTheExitTimeClose) {
  for (const int pending : {0, SIGUSR1}) {
    write_file(output(), longer_old_file());
    const ChildResult result = run([pending] {
      start_run();
      f_open(open_request());
      write_curve_a_records(3);
      if (pending != 0) {
        kill(getpid(), pending);  // held by the start-up's mask until the end
      }
      std::exit(0);
    });
    if (pending == 0) {
      EXPECT_TRUE(result.exited && result.exit_status == 0);
    } else {
      EXPECT_EQ(result.signal, pending);
    }
    EXPECT_TRUE(read_file(output()) == expected_lines(1, 3)) << "signal " << pending;
  }
}

// Whatever floating-point environment the process starts with, every trap enabled and
// upward rounding, the start-up gives the table its non-stop, round-to-nearest one.
TEST_F(StartUp, SetsTheFloatingPointEnvironmentWhateverItFinds) {
  const ChildResult result = run([] {
#ifdef __GLIBC__
    feenableexcept(FE_ALL_EXCEPT);  // where the hardware traps at all
#endif
    std::fesetround(FE_UPWARD);
    start_program();
  });
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  EXPECT_TRUE(read_file(output()) == expected_table());
}

}  // namespace
}  // namespace varnel::testing
