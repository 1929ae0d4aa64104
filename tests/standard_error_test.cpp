// The messages' way out, in a child whose standard error is a pipe.
#include "standard_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "child_process.h"
#include "job_control.h"
#include "replaced_calls.h"
#include "startup.h"
#include "system_calls.h"

namespace varnel::testing {
namespace {

// Another writer of the same pipe takes the room that poll found: poll says there is
// room, and the pipe is full.
int poll_finding_room(pollfd* requests, nfds_t count, int /*timeout*/) {
  for (nfds_t i = 0; i < count; ++i) {
    requests[i].revents = POLLOUT;
  }
  return static_cast<int>(count);
}

// No signal may be queued: the timer that bounds a message cannot be made.
void refuse_queued_signals() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_SIGPENDING, &none);
}

// In the child of a test of the bound: another writer takes the room poll finds, and,
// when asked, no signal may be queued.
void meet_other_writers(bool no_queued_signals) {
  use_calls_replaced([](SystemCalls& calls) { calls.poll = poll_finding_room; });
  if (no_queued_signals) {
    refuse_queued_signals();
  }
}

// Whether the message comes from a handler, which blocks SIGALRM with the other ending
// signals, or from the main flow, the timer must reach the write that waits; so must
// what ticks in its place when no signal may be queued.
TEST(StandardError, AMessageWaitsNoLongerThanItsBoundWhateverOtherWritersDo) {
  for (const bool alarm_blocked : {false, true}) {
    for (const bool no_queued_signals : {false, true}) {
      ChildOptions options;
      options.standard_error_pipe = ChildOptions::Pipe::kFull;
      if (alarm_blocked) {
        options.blocked_signals = {SIGALRM};
      }
      const auto started = std::chrono::steady_clock::now();
      RunningProgram child = launch_in_child(options, [no_queued_signals] {
        meet_other_writers(no_queued_signals);
        check_standard_error();
        write_to_standard_error("a message that finds no room\n");
        _exit(7);
      });
      const ChildResult result = finish(child, std::chrono::seconds(5));
      const auto took = std::chrono::steady_clock::now() - started;
      const std::string context =
          std::string(alarm_blocked ? "SIGALRM blocked" : "SIGALRM let through") +
          (no_queued_signals ? ", no signal may be queued" : "");
      EXPECT_TRUE(result.exited && result.exit_status == 7)
          << context << ": signal " << result.signal;
      EXPECT_LT(took, std::chrono::seconds(2)) << context;
      EXPECT_GE(took, std::chrono::milliseconds(kMessageWaitLimit)) << context;
      EXPECT_TRUE(result.standard_error_flags_kept) << context;
    }
  }
}

// The program's start makes the timer that bounds its messages, or finds it cannot.
TEST(StandardError, TheProgramsReportKeepsItsBoundWhateverOtherWritersDo) {
  if (kEmulated) {
    GTEST_SKIP() << "qemu-user writes its own note of the end by SIGABRT to the full pipe, "
                    "and waits on it";
  }
  for (const bool no_queued_signals : {false, true}) {
    const TemporaryDirectory directory;
    write_file(directory.file("varnel.d"), "old content\n");
    chmod(directory.file("varnel.d").c_str(), 0444);
    ChildOptions options;
    options.directory = directory.path();
    options.unprivileged = true;
    options.standard_error_pipe = ChildOptions::Pipe::kFull;
    RunningProgram child = launch_in_child(options, [no_queued_signals] {
      meet_other_writers(no_queued_signals);
      start_program();
    });
    const ChildResult result = finish(child, std::chrono::seconds(5));
    EXPECT_EQ(result.signal, SIGABRT) << (no_queued_signals ? "no signal may be queued" : "");
  }
}

// A reader that has gone, at SIGPIPE's default action: the message is dropped and the
// caller goes on.
TEST(StandardError, AReaderThatHasGoneDropsTheMessage) {
  for (const bool poll_finds_room : {false, true}) {
    ChildOptions options;
    options.standard_error_pipe = ChildOptions::Pipe::kReaderGone;
    const ChildResult result = run_in_child(options, [poll_finds_room] {
      use_calls_replaced([poll_finds_room](SystemCalls& calls) {
        if (poll_finds_room) {
          calls.poll = poll_finding_room;  // the write itself meets the broken pipe
        }
      });
      check_standard_error();
      write_to_standard_error("to nobody\n");
      _exit(7);
    });
    EXPECT_TRUE(result.exited && result.exit_status == 7) << "signal " << result.signal;
  }
}

// A background job writing to its terminal with tostop: the message is written, without a
// stop.
TEST(StandardError, ABackgroundJobWritesToItsTerminalWithoutAStop) {
  const PseudoTerminal pty;
  static std::string terminal;
  terminal = pty.path();
  ChildOptions options;
  options.job = ChildOptions::Job::kBackgroundJob;
  options.terminal = terminal;
  RunningProgram child = launch_in_child(options, [] {
    const int fd = open(terminal.c_str(), O_WRONLY | O_NOCTTY);
    dup2(fd, STDERR_FILENO);
    check_standard_error();
    write_to_standard_error("from the background\n");
    _exit(7);
  });
  const ChildResult result = finish_background(child, std::chrono::seconds(5));
  EXPECT_TRUE(result.exited && result.exit_status == 7) << "signal " << result.signal;
  EXPECT_EQ(read_all(pty.master()), "from the background\n");
}

// A write that takes nothing: given up, not tried again.
TEST(StandardError, AWriteThatTakesNothingIsGivenUp) {
  static int writes = 0;
  writes = 0;
  const ChildResult result = run_in_child({}, [] {
    use_calls_replaced([](SystemCalls& calls) {
      calls.write_message = [](int /*fd*/, const void* /*data*/, size_t /*size*/) -> ssize_t {
        ++writes;
        return 0;
      };
    });
    check_standard_error();
    write_to_standard_error("into nothing\n");
    _exit(writes);
  });
  EXPECT_TRUE(result.exited && result.exit_status == 1) << "writes " << result.exit_status;
}

// Standard error closed at start stays closed for the messages, whatever comes to hold
// descriptor 2 later.
TEST(StandardError, ClosedAtStartStaysClosedWhateverTakesItsDescriptor) {
  const TemporaryDirectory directory;
  const std::string later = directory.file("later");
  ChildOptions options;
  options.closed_descriptors = {2};
  const ChildResult result = run_in_child(options, [&later] {
    check_standard_error();
    if (open(later.c_str(), O_WRONLY | O_CREAT, 0644) != STDERR_FILENO) {
      _exit(8);
    }
    write_to_standard_error("not for this file\n");
    _exit(7);
  });
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(read_file(later), "");
}

// A SIGALRM from outside after the message is the signal it always was: the timer's
// handler is gone, the caller's mask is back, and the timer no longer ticks (a tick
// would end the child before it says it slept), with or without a timer of its own.
TEST(StandardError, LeavesSigalrmAndTheMaskAsItFoundThem) {
  for (const bool no_queued_signals : {false, true}) {
    const ChildResult result = run_in_child({}, [no_queued_signals] {
      sigset_t before;
      sigprocmask(SIG_BLOCK, nullptr, &before);
      struct sigaction own {};
      own.sa_handler = SIG_DFL;
      sigaction(SIGALRM, &own, nullptr);
      if (no_queued_signals) {
        refuse_queued_signals();
      }
      check_standard_error();
      write_to_standard_error("message\n");
      sigset_t after;
      sigprocmask(SIG_BLOCK, nullptr, &after);
      if (sigismember(&after, SIGALRM) != sigismember(&before, SIGALRM)) {
        _exit(8);
      }
      usleep(50000);  // five ticks' worth
      static_cast<void>(write(STDOUT_FILENO, "slept\n", 6));
      raise(SIGALRM);
      _exit(9);
    });
    const std::string context = no_queued_signals ? "no signal may be queued" : "its own timer";
    EXPECT_EQ(result.standard_error, "message\n") << context;
    EXPECT_EQ(result.standard_output, "slept\n") << context;
    EXPECT_EQ(result.signal, SIGALRM) << context << ": status " << result.exit_status;
  }
}

}  // namespace
}  // namespace varnel::testing
