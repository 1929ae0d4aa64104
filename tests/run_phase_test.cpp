// The run's phases: the mask each puts in force, wherever the run enters it from.
#include "run_phase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>

#include "child_process.h"
#include "expected_outcomes.h"
#include "output_file.h"
#include "proc_watch.h"
#include "replaced_calls.h"
#include "requests.h"
#include "run_end.h"
#include "signals.h"
#include "startup.h"
#include "system_calls.h"

namespace varnel::testing {
namespace {

class Phases : public ::testing::Test {
 protected:
  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }

  TemporaryDirectory directory_;
};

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

}  // namespace
}  // namespace varnel::testing
