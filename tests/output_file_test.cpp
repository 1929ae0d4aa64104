// Every system call of the output made to fail in turn, and the file checked after each run.
#include "output_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "startup.h"
#include "system_calls.h"
#include "test_support.h"

namespace varnel::testing {
namespace {

enum class Call { kNone, kOpen, kWrite, kFtruncate, kFstat, kClose, kStat, kFcntl };

// Shared with the forked child, which fills in what happened.
struct Injection {
  int fail_at = 0;  // the number of the call that fails, counting all calls
  int error_number = 0;
  bool from_then_on = false;
  int calls = 0;
  Call first_failed = Call::kNone;
};

Injection* injection = nullptr;

bool should_fail(Call call) {
  ++injection->calls;
  const bool fail = injection->calls == injection->fail_at ||
                    (injection->from_then_on && injection->calls > injection->fail_at);
  if (fail) {
    if (injection->first_failed == Call::kNone) {
      injection->first_failed = call;
    }
    errno = injection->error_number;
  }
  return fail;
}

const SystemCalls kFailingCalls{
    [](const char* path, int flags, mode_t mode) {
      return should_fail(Call::kOpen) ? -1 : posix_system_calls().open(path, flags, mode);
    },
    [](int fd, const void* data, size_t size) -> ssize_t {
      return should_fail(Call::kWrite) ? -1 : posix_system_calls().write(fd, data, size);
    },
    [](int fd, off_t length) {
      return should_fail(Call::kFtruncate) ? -1 : posix_system_calls().ftruncate(fd, length);
    },
    [](int fd, struct stat* status) {
      return should_fail(Call::kFstat) ? -1 : posix_system_calls().fstat(fd, status);
    },
    [](int fd) { return should_fail(Call::kClose) ? -1 : posix_system_calls().close(fd); },
    [](const char* path, struct stat* status) {
      return should_fail(Call::kStat) ? -1 : posix_system_calls().stat(path, status);
    },
    [](int fd, int command, int argument) {
      return should_fail(Call::kFcntl) ? -1 : posix_system_calls().fcntl(fd, command, argument);
    },
    posix_system_calls().sigaction,  // the output's calls are the ones that fail in turn
    posix_system_calls().poll,
};

class FailingCalls : public ::testing::Test {
 protected:
  void SetUp() override { injection = shared_.get(); }

  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }

  ChildResult run_with(const SystemCalls& calls) {
    ChildOptions options;
    options.directory = directory_.path();
    return run_in_child(options, [&calls] {
      use_system_calls(calls);
      start_program();
    });
  }

  SharedWithChildren<Injection> shared_;
  TemporaryDirectory directory_;
};

bool is_whole_records_of_the_table(const std::string& content) {
  return content.size() % kLineLength == 0 &&
         expected_table().compare(0, content.size(), content) == 0;
}

// The diagnostic a failure of `call` may lead to: the step that call belongs to, or, when
// an update open fails, the fallback to reading only and the refused first write. A
// failed stat only leaves the opens to run, which then fail in their turn. A write that
// fails with every call after it leaves a file that the securing cannot cut either.
bool diagnostic_fits(const std::string& standard_error, Call call, int error_number,
                     bool from_then_on) {
  const std::string reason = std::strerror(error_number);
  switch (call) {
    case Call::kOpen:
      return standard_error == diagnostic("open: " + reason, false, false) ||
             standard_error == diagnostic("write start: can't write file", true, true);
    case Call::kFstat:
    case Call::kStat:
    case Call::kFcntl:
      return standard_error == diagnostic("open: " + reason, false, false);
    case Call::kWrite:
      return standard_error ==
             diagnostic("write: " + reason +
                            (from_then_on ? "\nendfile: truncation failed in endfile" : ""),
                        false, true);
    case Call::kFtruncate:
      return standard_error == diagnostic("endfile: truncation failed in endfile", false, true);
    case Call::kClose:
      return standard_error == diagnostic("close: " + reason, false, true);
    case Call::kNone:
      break;
  }
  return false;
}

TEST_F(FailingCalls, EachFailureEndsInAReportAndAnAllowedFile) {
  const std::string kAbsent = "<absent>";
  for (const std::string& old : {kAbsent, std::string(20000, 'x'), std::string("old\n")}) {
    for (const int error_number : {ENOSPC, EIO, EACCES, EINTR}) {
      for (const bool from_then_on : {false, true}) {
        for (int fail_at = 1;; ++fail_at) {
          ASSERT_LT(fail_at, 50) << "the run never completed";
          unlink(output().c_str());
          if (old != kAbsent) {
            write_file(output(), old);
          }
          *injection = Injection{fail_at, error_number, from_then_on};
          const ChildResult result = run_with(kFailingCalls);
          const std::string content = read_file(output());
          const Call failed = injection->first_failed;
          const std::string context =
              "old size " + std::to_string(old.size()) + ", " + std::strerror(error_number) +
              ", call " + std::to_string(fail_at) + (from_then_on ? " and after" : " once");
          if (failed == Call::kNone) {
            // The run passed every call: it must be a clean, complete run.
            EXPECT_TRUE(result.exited && result.exit_status == 0) << context;
            EXPECT_EQ(content, expected_table()) << context;
            break;
          }
          if (result.exited && result.exit_status == 0) {
            // Only a retried interruption, or a failure the fallbacks absorb, may end well.
            EXPECT_EQ(result.standard_error, "") << context;
            EXPECT_EQ(content, expected_table()) << context;
            continue;
          }
          EXPECT_NE(error_number == EINTR && !from_then_on, true)
              << "a single interruption must be retried: " << context;
          EXPECT_EQ(result.signal, SIGABRT) << context;
          EXPECT_TRUE(diagnostic_fits(result.standard_error, failed, error_number, from_then_on))
              << context << "\n"
              << result.standard_error;
          const bool untouched = old == kAbsent ? content.empty() : content == old;
          const bool old_tail_after_failed_cut =
              failed == Call::kFtruncate && old.size() > expected_table().size() &&
              content == expected_table() + old.substr(expected_table().size());
          EXPECT_TRUE(untouched || is_whole_records_of_the_table(content) ||
                      old_tail_after_failed_cut)
              << context << ": " << content.size() << " bytes";
        }
      }
    }
  }
}

// Short writes, some of them interrupted first: the output still arrives whole.
int write_limit = 0;
int write_calls = 0;
ssize_t short_or_interrupted_write(int fd, const void* data, size_t size) {
  if (++write_calls % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  const auto limit = static_cast<size_t>(write_limit);
  return posix_system_calls().write(fd, data, size < limit ? size : limit);
}

TEST_F(FailingCalls, ShortAndInterruptedWritesStillGiveTheExactFile) {
  for (const int limit : {1, 7, 31, 1000}) {
    write_file(output(), std::string(20000, 'x'));
    write_limit = limit;
    SystemCalls calls = posix_system_calls();
    calls.write = short_or_interrupted_write;
    const ChildResult result = run_with(calls);
    EXPECT_TRUE(result.exited && result.exit_status == 0) << limit;
    EXPECT_EQ(result.standard_error, "") << limit;
    EXPECT_EQ(read_file(output()), expected_table()) << limit;
  }
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// Requests the library refuses: each ends the run with its exact diagnostic.
TEST(Requests, ThatCannotBeCarriedOutAreFatalWithTheirReason) {
  static constexpr cilist kWrite{0, 8, 0, "(2G15.6)", 0};
  const struct {
    const char* name;
    std::function<void()> body;
    const char* standard_error;
  } cases[] = {
      {"unit out of range",
       [] {
         f_open({0, 100, "varnel.d", "unknown", {}, "formatted", 0, {}});
       },
       "open: illegal unit number\napparent state: unit 100 named varnel.d\n"
       "lately writing direct unformatted external IO\n"},
      {"status other than unknown",
       [] {
         f_open({0, 8, "varnel.d", "new", {}, "formatted", 0, {}});
       },
       "open: unsupported open request\napparent state: unit 8 named varnel.d\n"
       "lately writing direct unformatted external IO\n"},
      {"more files than streams",
       [] {
         for (int unit = 1; unit <= 9; ++unit) {
           const std::string name = "file" + std::to_string(unit);  // copied by f_open
           f_open({0, unit, name, "unknown", {}, "formatted", 0, {}});
         }
       },
       "open: too many files connected\napparent state: unit 9 named file9\n"
       "lately writing direct unformatted external IO\n"},
      {"write to a unit never connected", [] { s_wsfe(kWrite); },
       "write start: unit not connected\napparent state: unit 8 named \n"
       "last format: (2G15.6)\nlately writing sequential formatted external IO\n"},
      {"format other than G15.6",
       [] {
         f_open({0, 8, "varnel.d", "unknown", {}, "formatted", 0, {}});
         s_wsfe({0, 8, 0, "(2F15.6)", 0});
       },
       "write start: expected a G edit descriptor\napparent state: unit 8 named varnel.d\n"
       "last format: (2F15.6)\nlately writing sequential formatted external IO\n"},
      {"item that is not a single-precision real",
       [] {
         f_open({0, 8, "varnel.d", "unknown", {}, "formatted", 0, {}});
         s_wsfe(kWrite);
         const double item = 1.0;
         do_fio(1, &item, sizeof item);
       },
       "write: item is not a single-precision real\napparent state: unit 8 named varnel.d\n"
       "last format: (2G15.6)\nlately writing sequential formatted external IO\n"},
      {"close status other than keep",
       [] {
         f_open({0, 8, "varnel.d", "unknown", {}, "formatted", 0, {}});
         f_clos({0, 8, "delete"});
       },
       "close: unsupported close status\napparent state: unit 8 named varnel.d\n"
       "lately writing direct unformatted external IO\n"},
  };
  for (const auto& c : cases) {
    const TemporaryDirectory directory;
    ChildOptions options;
    options.directory = directory.path();
    const ChildResult result = run_in_child(options, c.body);
    EXPECT_EQ(result.signal, SIGABRT) << c.name;
    EXPECT_EQ(result.standard_error, c.standard_error) << c.name;
  }
}

}  // namespace
}  // namespace varnel::testing
