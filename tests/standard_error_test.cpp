// The messages' way out, in a child whose standard error is a pipe.
#include "standard_error.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "system_calls.h"
#include "test_support.h"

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

TEST(StandardError, AMessageWaitsNoLongerThanItsBoundWhateverOtherWritersDo) {
  ChildOptions options;
  options.standard_error_pipe = ChildOptions::Pipe::kFull;
  const auto started = std::chrono::steady_clock::now();
  RunningProgram child = launch_in_child(options, [] {
    static SystemCalls calls = posix_system_calls();
    calls.poll = poll_finding_room;
    use_system_calls(calls);
    check_standard_error();
    write_to_standard_error("a message that finds no room\n");
    _exit(7);
  });
  const ChildResult result = finish(child, std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(result.exited && result.exit_status == 7) << "signal " << result.signal;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_GE(took, std::chrono::milliseconds(kMessageWaitLimit));
  EXPECT_TRUE(result.standard_error_flags_kept);
}

// A SIGALRM from outside after the message is the signal it always was: the timer's
// handler is gone, and the caller's mask is back.
TEST(StandardError, LeavesSigalrmAndTheMaskAsItFoundThem) {
  const ChildResult result = run_in_child({}, [] {
    sigset_t before;
    sigprocmask(SIG_BLOCK, nullptr, &before);
    struct sigaction own {};
    own.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &own, nullptr);
    check_standard_error();
    write_to_standard_error("message\n");
    sigset_t after;
    sigprocmask(SIG_BLOCK, nullptr, &after);
    if (sigismember(&after, SIGALRM) != sigismember(&before, SIGALRM)) {
      _exit(8);
    }
    raise(SIGALRM);
    _exit(9);
  });
  EXPECT_EQ(result.standard_error, "message\n");
  EXPECT_EQ(result.signal, SIGALRM) << "status " << result.exit_status;
}

}  // namespace
}  // namespace varnel::testing
