// The messages' way out, in a child whose standard error is a pipe.
#include "standard_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "job_control.h"
#include "replaced_calls.h"
#include "signals.h"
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

// How a message meets its wait: whether another writer takes the room poll finds, and
// descriptor 2's flags.
struct Wait {
  bool other_writers = false;
  bool nonblocking = false;         // the caller made descriptor 2 non-blocking
  bool no_pipe_of_its_own = false;  // the pipe cannot be opened again through /proc
};

std::string name_of(const Wait& wait) {
  return std::string(wait.other_writers ? "another writer" : "real poll") +
         (wait.nonblocking ? ", non-blocking" : ", blocking") +
         (wait.no_pipe_of_its_own ? ", no pipe of its own" : "");
}

// In the child, before check_standard_error: whether another writer takes the room poll
// finds, and whether descriptor 2 can be opened again.
void prepare_the_wait(bool other_writers, bool no_pipe_of_its_own = false) {
  use_calls_replaced([other_writers, no_pipe_of_its_own](SystemCalls& calls) {
    if (other_writers) {
      calls.poll = poll_finding_room;
    }
    if (no_pipe_of_its_own) {
      calls.open = [](const char* /*path*/, int /*flags*/, mode_t /*mode*/) {
        errno = ENOENT;  // as where there is no /proc
        return -1;
      };
    }
  });
}

// Starts a child that writes `message` to standard error, a full pipe whose read end
// does not block, meeting `wait`; it exits with 7, having stored in `waited` how long
// the message took.
RunningProgram launch_message(const Wait& wait, const std::string& message,
                              std::chrono::steady_clock::duration* waited) {
  ChildOptions options;
  options.standard_error_pipe = ChildOptions::Pipe::kFull;
  RunningProgram child = launch_in_child(options, [&wait, &message, waited] {
    prepare_the_wait(wait.other_writers, wait.no_pipe_of_its_own);
    if (wait.nonblocking) {
      fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
    }
    check_standard_error();
    const auto started = std::chrono::steady_clock::now();
    write_to_standard_error(message);
    *waited = std::chrono::steady_clock::now() - started;
    _exit(7);
  });
  const int reader = child.error_pipe[0];
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
  return child;
}

// A wait's length is a run's timing: on a busy machine one run in a few may be late by
// more than the margin, while a fault in the bound makes every run late. So a case passes
// when one of three runs is on time, and every run must wait the bound.
constexpr auto kBoundMargin = std::chrono::milliseconds(100);
constexpr int kTimedRuns = 3;

// Reads as much as the pipe holds, the filler that made it full, and no more.
void drain_one_pipes_worth(int reader) {
  std::vector<char> filler(static_cast<std::size_t>(fcntl(reader, F_GETPIPE_SZ)));
  std::size_t taken = 0;
  while (taken < filler.size()) {
    const ssize_t n = read(reader, filler.data() + taken, filler.size() - taken);
    if (n <= 0) {
      break;
    }
    taken += static_cast<std::size_t>(n);
  }
}

// A message longer than all the room the pipe has.
const std::string& long_message() {
  static const std::string text = [] {
    std::string lines;
    while (lines.size() < 200'000) {
      lines += "a line of a message longer than the pipe\n";
    }
    return lines;
  }();
  return text;
}

// A message that finds no room until the end waits its bound and no longer, whatever
// whether poll itself waits (the real poll) or another writer takes the room it finds, and
// whatever descriptor 2's flags: a pipe that another writer fills is written through a
// description of its own that does not block. So does a long message whose reader takes one
// pipe's worth and then no more, and where the pipe cannot be opened again it goes out in
// pieces that each fit the room poll found.
TEST(StandardError, AMessageThatFindsNoRoomWaitsItsBoundAndNoLonger) {
  struct Case {
    Wait wait;
    bool drains_once = false;  // the reader takes the pipe's content after 100 ms, then no more
  };
  const Case cases[] = {
      {.wait = {.other_writers = true}},
      {.wait = {.other_writers = true, .nonblocking = true}},
      {.wait = {}},
      {.wait = {.nonblocking = true}},
      {.wait = {}, .drains_once = true},
      {.wait = {.no_pipe_of_its_own = true}, .drains_once = true},
      {.wait = {.nonblocking = true}, .drains_once = true},
  };
  const SharedWithChildren<std::chrono::steady_clock::duration> waited;
  for (const Case& c : cases) {
    const std::string context =
        name_of(c.wait) + (c.drains_once ? ", a reader that drains once" : "");
    bool on_time = false;
    for (int run = 0; run < kTimedRuns && !on_time; ++run) {
      RunningProgram child = launch_message(
          c.wait, c.drains_once ? long_message() : "a message that finds no room\n", waited.get());
      if (c.drains_once) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain_one_pipes_worth(child.error_pipe[0]);
      }
      const ChildResult result = finish(child, std::chrono::seconds(5));
      ASSERT_TRUE(result.exited && result.exit_status == 7)
          << context << ": signal " << result.signal;
      // The bound counts whole milliseconds from a truncated start: it may end up to one
      // millisecond early.
      EXPECT_GE(*waited.get(), std::chrono::milliseconds(kMessageWaitLimit - 1)) << context;
      if (!c.wait.nonblocking) {
        EXPECT_TRUE(result.standard_error_flags_kept) << context;
      }
      on_time = *waited.get() <= std::chrono::milliseconds(kMessageWaitLimit) + kBoundMargin;
    }
    EXPECT_TRUE(on_time)
        << context << ": the last of " << kTimedRuns << " runs waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*waited.get()).count() << " ms";
  }
}

// A reader that drains the full pipe only after 100 ms, half the bound, still gets the
// whole message, whatever descriptor 2's flags: a short one,
// and one longer than all the room the pipe has, which goes out in pieces.
TEST(StandardError, AReaderThatDrainsWithinTheBoundGetsTheWholeMessage) {
  constexpr auto kReaderDelay = std::chrono::milliseconds(100);
  const std::string short_message = "a short message\n";
  const SharedWithChildren<std::chrono::steady_clock::duration> waited;
  for (const bool no_pipe_of_its_own : {false, true}) {
    for (const bool nonblocking : {false, true}) {
      for (const std::string* message : {&short_message, &long_message()}) {
        const Wait wait{false, nonblocking, no_pipe_of_its_own};
        const std::string context =
            name_of(wait) + ", " + std::to_string(message->size()) + " bytes";
        bool whole = false;
        std::string received;
        for (int run = 0; run < kTimedRuns && !whole; ++run) {
          RunningProgram child = launch_message(wait, *message, waited.get());
          const int reader = child.error_pipe[0];
          std::this_thread::sleep_for(kReaderDelay);
          // Drained until the message has come whole, or long after the bound.
          received.clear();
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          while (!received.ends_with(*message) && std::chrono::steady_clock::now() < deadline) {
            pollfd request{reader, POLLIN, 0};
            poll(&request, 1, 10);
            received += read_all(reader);
          }
          const ChildResult result = finish(child, std::chrono::seconds(5));
          ASSERT_TRUE(result.exited && result.exit_status == 7)
              << context << ": signal " << result.signal;
          whole = received.ends_with(*message);
        }
        ASSERT_TRUE(whole) << context << ": " << received.size() << " bytes came";
        // Before the message, only the filler that made the pipe full.
        EXPECT_EQ(received.find_first_not_of('.'), received.size() - message->size()) << context;
      }
    }
  }
}

// The program's report, as the program makes it, keeps its bound.
TEST(StandardError, TheProgramsReportKeepsItsBoundWhateverOtherWritersDo) {
  if (emulated()) {
    GTEST_SKIP() << "qemu-user writes its own note of the end by SIGABRT to the full pipe, "
                    "and waits on it";
  }
  {
    // A folder named varnel.d opens for reading only, and cannot be written.
    const TemporaryDirectory directory;
    ASSERT_EQ(mkdir(directory.file("varnel.d").c_str(), 0755), 0);
    ChildOptions options;
    options.directory = directory.path();
    options.standard_error_pipe = ChildOptions::Pipe::kFull;
    RunningProgram child = launch_in_child(options, [] {
      prepare_the_wait(true);
      start_program();
    });
    const ChildResult result = finish(child, std::chrono::seconds(5));
    EXPECT_EQ(result.signal, SIGABRT);
  }
}

// A clock whose every reading after the first is 300 ms later, as for a process that a busy
// machine kept from running between the start of a message and its first look for room.
int clock_that_jumps(clockid_t clock, timespec* now) {
  static int readings = 0;
  const int status = posix_system_calls().clock_gettime(clock, now);
  if (status == 0 && readings++ > 0) {
    now->tv_nsec += 300'000'000;
    if (now->tv_nsec >= 1'000'000'000) {
      now->tv_nsec -= 1'000'000'000;
      ++now->tv_sec;
    }
  }
  return status;
}

// The bound limits the wait for room, not the time the message has: a message whose first
// look for room comes after the bound, for room there is, still goes out whole.
TEST(StandardError, AMessageWithRoomGoesOutHoweverLateItsFirstLook) {
  const ChildResult result = run_in_child({}, [] {
    use_calls_replaced([](SystemCalls& calls) { calls.clock_gettime = clock_that_jumps; });
    check_standard_error();
    write_to_standard_error("late, and whole\n");
    _exit(7);
  });
  EXPECT_TRUE(result.exited && result.exit_status == 7) << "signal " << result.signal;
  EXPECT_EQ(result.standard_error, "late, and whole\n");
}

// A reader that has gone, at SIGPIPE's default action: the message is dropped and the
// caller goes on.
TEST(StandardError, AReaderThatHasGoneDropsTheMessage) {
  for (const bool poll_finds_room : {false, true}) {
    for (const bool handlers_in : {false, true}) {  // the words' phase, with the handlers in
      ChildOptions options;
      options.standard_error_pipe = ChildOptions::Pipe::kReaderGone;
      const ChildResult result = run_in_child(options, [poll_finds_room, handlers_in] {
        use_calls_replaced([poll_finds_room](SystemCalls& calls) {
          if (poll_finds_room) {
            calls.poll = poll_finding_room;  // the write itself meets the broken pipe
          }
        });
        check_standard_error();
        if (handlers_in) {
          install_signal_handlers();
        }
        write_to_standard_error("to nobody\n");
        _exit(7);
      });
      EXPECT_TRUE(result.exited && result.exit_status == 7)
          << "signal " << result.signal << ", handlers " << handlers_in;
    }
  }
}

// A background job writing to its terminal with tostop: the message is written, without a
// stop.
TEST(StandardError, ABackgroundJobWritesToItsTerminalWithoutAStop) {
  const PseudoTerminal pty;
  static std::string terminal;
  terminal = pty.path();
  for (const bool handlers_in : {false, true}) {  // the words' phase, with the handlers in
    static bool with_handlers = false;
    with_handlers = handlers_in;
    ChildOptions options;
    options.job = ChildOptions::Job::kBackgroundJob;
    options.terminal = terminal;
    RunningProgram child = launch_in_child(options, [] {
      const int fd = open(terminal.c_str(), O_WRONLY | O_NOCTTY);
      dup2(fd, STDERR_FILENO);
      check_standard_error();
      if (with_handlers) {
        install_signal_handlers();
      }
      write_to_standard_error("from the background\n");
      _exit(7);
    });
    const ChildResult result = finish_background(child, std::chrono::seconds(5));
    EXPECT_TRUE(result.exited && result.exit_status == 7)
        << "signal " << result.signal << ", handlers " << handlers_in;
    EXPECT_EQ(read_all(pty.master()), "from the background\n") << "handlers " << handlers_in;
  }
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
// descriptor 2 later: looked at by itself, and by the run's start-up.
TEST(StandardError, ClosedAtStartStaysClosedWhateverTakesItsDescriptor) {
  for (const bool by_the_start : {false, true}) {
    const TemporaryDirectory directory;
    static std::string later;
    static bool start = false;
    later = directory.file("later");
    start = by_the_start;
    ChildOptions options;
    options.closed_descriptors = {2};
    const ChildResult result = run_in_child(options, [] {
      if (start) {
        start_run();
      } else {
        check_standard_error();
      }
      if (open(later.c_str(), O_WRONLY | O_CREAT, 0644) != STDERR_FILENO) {
        _exit(8);
      }
      write_to_standard_error("not for this file\n");
      _exit(7);
    });
    EXPECT_EQ(result.exit_status, 7) << by_the_start;
    EXPECT_EQ(read_file(later), "") << by_the_start;
  }
}

// Only a look that finds descriptor 2 closed (EBADF) silences the messages; one that
// fails otherwise leaves them to go out.
TEST(StandardError, ALookThatFailsOtherwiseThanClosedKeepsTheMessages) {
  for (const int error_number : {EINVAL, EINTR, ENOMEM, EBADF}) {
    static int failure = 0;
    failure = error_number;
    const ChildResult result = run_in_child({}, [] {
      use_calls_replaced([](SystemCalls& calls) {
        calls.descriptor_flags = [](int /*fd*/) {
          errno = failure;
          return -1;
        };
      });
      check_standard_error();
      write_to_standard_error("message\n");
      _exit(7);
    });
    EXPECT_EQ(result.exit_status, 7);
    EXPECT_EQ(result.standard_error, error_number == EBADF ? "" : "message\n")
        << std::strerror(error_number);
  }
}

// The caller's interval timer is left as found.
TEST(StandardError, LeavesTheCallersIntervalTimerAsItFoundIt) {
  {
    const ChildResult result = run_in_child({}, [] {
      std::signal(SIGALRM, SIG_IGN);
      const itimerval callers{{0, 0}, {30, 0}};
      setitimer(ITIMER_REAL, &callers, nullptr);
      check_standard_error();
      write_to_standard_error("message\n");
      itimerval left{};
      getitimer(ITIMER_REAL, &left);
      _exit(left.it_value.tv_sec >= 29 && left.it_interval.tv_sec == 0 ? 7 : 8);
    });
    EXPECT_EQ(result.exit_status, 7);
    EXPECT_EQ(result.standard_error, "message\n");
  }
}

// A SIGALRM from outside after the message is the signal it always was: its action and
// the caller's mask are as they were, and nothing ticks (a tick would end the child before
// it says it slept), whether or not a signal may be queued.
TEST(StandardError, LeavesSigalrmAndTheMaskAsItFoundThem) {
  for (const bool no_queued_signals : {false, true}) {
    const ChildResult result = run_in_child({}, [no_queued_signals] {
      sigset_t before;
      sigprocmask(SIG_BLOCK, nullptr, &before);
      struct sigaction own = {};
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
    const std::string context = no_queued_signals ? "no signal may be queued" : "signals queued";
    EXPECT_EQ(result.standard_error, "message\n") << context;
    EXPECT_EQ(result.standard_output, "slept\n") << context;
    EXPECT_EQ(result.signal, SIGALRM) << context << ": status " << result.exit_status;
  }
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// The pipe opened again through /proc is for a pipe alone: a file standard error appends
// to is written where it stands, after what it held.
TEST(StandardError, AFileOpenedForAppendingIsWrittenAtItsEnd) {
  const TemporaryDirectory directory;
  static std::string log;
  log = directory.file("log");
  write_file(log, "earlier\n");
  const ChildResult result = run_in_child({}, [] {
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || dup2(fd, STDERR_FILENO) != STDERR_FILENO) {
      child_failed("the log");
    }
    check_standard_error();
    write_to_standard_error("message\n");
    _exit(7);
  });
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(read_file(log), "earlier\nmessage\n");
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// A terminal whose output is suspended (TCOOFF), where poll finds room another writer then
// takes, is written through a description of its own that does not block, so the bound
// holds, with no signal to be queued (RLIMIT_SIGPENDING 0) too.
TEST(StandardError, AMessageToASuspendedTerminalKeepsItsBoundWithNoSignalQueued) {
  const PseudoTerminal terminal;
  static std::string path;
  path = terminal.path();
  const SharedWithChildren<std::chrono::steady_clock::duration> waited;
  bool on_time = false;
  for (int run = 0; run < kTimedRuns && !on_time; ++run) {
    RunningProgram child = launch_in_child({}, [&waited] {
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0 || dup2(fd, STDERR_FILENO) != STDERR_FILENO ||
          tcflow(STDERR_FILENO, TCOOFF) != 0) {
        child_failed("a suspended terminal as standard error");
      }
      refuse_queued_signals();
      use_calls_replaced([](SystemCalls& calls) { calls.poll = poll_finding_room; });
      check_standard_error();
      const auto started = std::chrono::steady_clock::now();
      write_to_standard_error(long_message());
      *waited.get() = std::chrono::steady_clock::now() - started;
      _exit(7);
    });
    const ChildResult result = finish(child, std::chrono::seconds(10));
    ASSERT_TRUE(result.exited && result.exit_status == 7) << "signal " << result.signal;
    on_time = *waited.get() < std::chrono::milliseconds(kMessageWaitLimit) + kBoundMargin;
  }
  EXPECT_TRUE(on_time)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*waited.get()).count() << " ms";
}

}  // namespace
}  // namespace varnel::testing
