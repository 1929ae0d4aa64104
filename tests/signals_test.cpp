// The fatal signals, raised at chosen points of a run inside a child process.
#include "signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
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

TEST_F(Signals, EachEndsTheRunKeepingTheWholeRecordsHandedOver) {
  const struct {
    int number;
    const char* message;
    bool exits;
  } cases[] = {
      {SIGFPE, "Floating Exception\n", false}, {SIGABRT, "IOT Trap\n", false},
      {SIGTRAP, "Trace trap\n", false},        {SIGQUIT, "Quit signal\n", false},
      {SIGINT, "Interrupt\n", true},           {SIGTERM, "Killed\n", true},
  };
  for (const auto& c : cases) {
    write_file(output(), std::string(20000, 'x'));  // an old tail that must be cut
    const ChildResult result = run([&c] {
      install_signal_handlers();
      f_open(kOpen);
      write_curve_a_records(7);
      raise(c.number);
    });
    EXPECT_EQ(result.standard_error, c.message);
    if (c.exits) {
      EXPECT_TRUE(result.exited) << c.message;
      EXPECT_EQ(result.exit_status, 1) << c.message;
    } else {
      EXPECT_EQ(result.signal, SIGABRT) << c.message;
    }
    EXPECT_EQ(read_file(output()), expected_lines(1, 7)) << c.message;
  }
}

TEST_F(Signals, LoseOnlyTheRecordBeingAssembled) {
  write_file(output(), std::string(20000, 'x'));
  const ChildResult result = run([] {
    install_signal_handlers();
    f_open(kOpen);
    write_curve_a_records(3);
    const SampleRecord record = sample_curve_a(kFirstIndex + 3);
    s_wsfe(kWrite);
    do_fio(1, &record.x, 4);
    raise(SIGTERM);
  });
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file(output()), expected_lines(1, 3));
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

TEST_F(Signals, QuitAndInterruptStayIgnoredWhenIgnoredAtStart) {
  ChildOptions options;
  options.ignored_signals = {SIGINT, SIGQUIT, SIGTERM};
  const ChildResult ignored = run(
      [] {
        install_signal_handlers();
        raise(SIGINT);
        raise(SIGQUIT);
        _exit(7);
      },
      options);
  EXPECT_EQ(ignored.standard_error, "");
  EXPECT_EQ(ignored.exit_status, 7);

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
  raise(signal_to_raise);
  return posix_system_calls().ftruncate(fd, length);
}
ssize_t raise_then_write(int fd, const void* data, size_t size) {
  raise(signal_to_raise);
  return posix_system_calls().write(fd, data, size);
}

// With standard descriptors closed at start the output must not take their place, or
// the message would land in the file.
TEST_F(Signals, ArrivingInsideTheFinalWriteOrCutNeitherTearNorDuplicate) {
  for (const std::vector<int>& closed :
       {std::vector<int>{}, std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    for (const bool in_write : {true, false}) {
      const std::string context =
          std::to_string(closed.size()) + " closed, in " + (in_write ? "write" : "cut");
      write_file(output(), std::string(20000, 'x'));
      ChildOptions options;
      options.closed_descriptors = closed;
      const ChildResult result = run(
          [in_write] {
            static SystemCalls calls = posix_system_calls();
            if (in_write) {
              calls.write = raise_then_write;
            } else {
              calls.ftruncate = raise_then_ftruncate;
            }
            signal_to_raise = SIGTERM;
            use_system_calls(calls);
            start_program();
          },
          options);
      EXPECT_EQ(result.standard_error, closed.empty() ? "Killed\n" : "") << context;
      EXPECT_EQ(result.exit_status, 1) << context;
      EXPECT_EQ(read_file(output()), expected_table()) << context;
    }
  }
}

}  // namespace
}  // namespace varnel::testing
