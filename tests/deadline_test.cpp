// The deadline: a run that took a signal with words ends, even where a call of its end
// waits in a way that only a fatal signal ends, and an end that makes progress is not cut
// short.
#include "deadline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <utility>

#include "child_process.h"
#include "expected_outcomes.h"
#include "output_file.h"
#include "replaced_calls.h"
#include "requests.h"
#include "run_end.h"
#include "signals.h"
#include "startup.h"
#include "system_calls.h"

namespace varnel::testing {
namespace {

class Deadline : public ::testing::Test {
 protected:
  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }

  TemporaryDirectory directory_;
};

// A wait that no signal but a fatal one ends, as a permission listener that never answers
// or a frozen file system makes: every signal blocked, then a wait for one.
void wait_as_only_a_fatal_signal_ends() {
  sigset_t every;
  sigfillset(&every);
  posix_system_calls().sigprocmask(SIG_BLOCK, &every, nullptr);
  sigsuspend(&every);
}

// SIGTERM as the flow's cut starts; then the end's own cut waits for ever.
int ftruncate_that_holds_the_end(int fd, off_t length) {
  static int calls = 0;
  if (++calls == 1) {
    send_to_self(SIGTERM);
  } else {
    wait_as_only_a_fatal_signal_ends();
  }
  return posix_system_calls().ftruncate(fd, length);
}

TEST_F(Deadline, EndsARunWhoseEndWaitsForEver) {
  write_file(output(), longer_old_file());
  ChildOptions options;
  options.directory = directory_.path();
  RunningProgram child = launch_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.ftruncate = ftruncate_that_holds_the_end; });
    start_program();
  });
  // Well past the deadline, and well before finish's own SIGKILL.
  const auto start = std::chrono::steady_clock::now();
  const ChildResult result = finish(child, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.standard_error, "");  // the words come after the file, which never ended
}

// Eight units, each of whose closes at the end takes well over half the deadline: longer
// than the deadline in all, each step well within it.
constexpr int kUnits = 8;
constexpr long kSlowCloseMilliseconds = kDeadlineMilliseconds * 6 / 10;

int slow_close_once_ending(int fd) {
  if (ending_signal_taken() != 0) {
    const timespec pause{0, kSlowCloseMilliseconds * 1'000'000};
    nanosleep(&pause, nullptr);
  }
  return posix_system_calls().close(fd);
}

TEST_F(Deadline, LeavesAnEndThatMakesProgressToFinish) {
  ChildOptions options;
  options.directory = directory_.path();
  const ChildResult result = run_in_child(options, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.close = slow_close_once_ending; });
    install_signal_handlers();
    for (int unit = 10; unit < 10 + kUnits; ++unit) {
      const std::string name = "unit" + std::to_string(unit) + ".d";
      f_open(open_request({.unit = unit, .file_name = name}));
    }
    raise(SIGTERM);
    end_run_if_signal_taken();
  });
  EXPECT_EQ(result.standard_error, "Killed\n");
  expect_ended_by(result, kTerminateSignal, "eight slow closes");
}

}  // namespace
}  // namespace varnel::testing
