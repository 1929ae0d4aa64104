// The start-up: what it registers, and the floating-point environment it sets.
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

class StartUp : public InAFolder {};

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
