// Every system call of the program made to fail in turn, and the file, the report and the
// end checked exactly after each run.
#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "curves.h"
#include "expected_outcomes.h"
#include "real_field.h"
#include "replaced_calls.h"
#include "requests.h"
#include "startup.h"
#include "system_calls.h"
#include "unit_table.h"

namespace varnel::testing {
namespace {

bool is_output_call(Call call) { return call >= Call::kOpen && call <= Call::kPpoll; }

// Shared with the forked child, which fills in what happened.
struct Injection {
  bool output_calls = true;  // the group of calls that fail: the output's, or the others
  int fail_at = 0;           // the number of the call that fails, counting the group's calls
  int error_number = 0;
  bool from_then_on = false;
  bool slow_reader = false;  // every other write finds no room (EAGAIN), as with a pipe
  int calls = 0;
  int writes = 0;
  Call first_failed = Call::kNone;
  int first_failed_open = -1;  // the flags of the first open that failed
  // The first failed call was the open or the close of the look for a descriptor to spare
  // (/dev/null), which decides nothing once it has found the standard streams open.
  bool first_failed_spare_look = false;
  int message_write_at = 0;  // the group's count at the first write of a message
};

Injection* injection = nullptr;

bool should_fail(Call call) {
  if (is_output_call(call) != injection->output_calls) {
    return false;
  }
  ++injection->calls;
  if (call == Call::kWriteMessage && injection->message_write_at == 0) {
    injection->message_write_at = injection->calls;
  }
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

// Every call behind should_fail, and a slow reader's writes besides where it is asked.
const SystemCalls kFailingCalls = [] {
  SystemCalls calls = calls_behind<should_fail>();
  calls.open = [](const char* path, int flags, mode_t mode) {
    const Call before = injection->first_failed;
    if (should_fail(Call::kOpen)) {
      if (injection->first_failed_open == -1) {
        injection->first_failed_open = flags;
      }
      if (before == Call::kNone) {
        injection->first_failed_spare_look = std::string_view(path) == "/dev/null";
      }
      return -1;
    }
    return posix_system_calls().open(path, flags, mode);
  };
  calls.close = [](int fd) {
    const Call before = injection->first_failed;
    if (should_fail(Call::kClose)) {
      if (before == Call::kNone) {
        std::error_code unknown;
        injection->first_failed_spare_look =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), unknown) ==
            "/dev/null";
      }
      return -1;
    }
    return posix_system_calls().close(fd);
  };
  calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
    if (should_fail(Call::kWrite)) {
      return -1;
    }
    if (injection->slow_reader && ++injection->writes % 2 == 1) {
      errno = EAGAIN;
      return -1;
    }
    return posix_system_calls().write(fd, data, size);
  };
  return calls;
}();

class FailingCalls : public ::testing::Test {
 protected:
  void SetUp() override { injection = shared_.get(); }

  [[nodiscard]] std::string output() const { return directory_.file("varnel.d"); }

  ChildResult run_with(const SystemCalls& calls, bool unprivileged = false) {
    ChildOptions options;
    options.directory = directory_.path();
    options.unprivileged = unprivileged;
    return run_in_child(options, [&calls] {
      use_system_calls(calls);
      start_program();
    });
  }

  SharedWithChildren<Injection> shared_;
  TemporaryDirectory directory_;
};

const std::string kAbsent = "<absent>";

// A failure of one of the output's calls: the exact report of the step it belongs to, and
// the file exactly as that step leaves it. Nothing reaches the file before the one write
// of the table, so a failed write or wait leaves it cut to nothing, or untouched when the
// cut fails as well; a failed cut leaves the table before the old tail, unless the cut
// that secures the file after the report succeeds; a failed close, the table. The open
// for update that fails once for an existing file falls back to reading only, which the
// first write statement refuses.
void expect_output_failure(const ChildResult& result, const std::string& content,
                           const std::string& old, const Injection& done,
                           const std::string& context) {
  const std::string reason = std::strerror(done.error_number);
  const std::string untouched = old == kAbsent ? "" : old;
  const std::string endfile = "endfile: truncation failed in endfile";
  const std::string& table = expected_table();
  std::string report;
  std::string file;
  // A failing look for a spare descriptor leaves the open that creates to fail after it.
  switch (done.first_failed_spare_look ? Call::kOpen : done.first_failed) {
    case Call::kOpen:
    case Call::kStat:
    case Call::kFstat:
    case Call::kFcntl:
      report = done.first_failed == Call::kOpen && !done.from_then_on && old != kAbsent &&
                       (done.first_failed_open & O_ACCMODE) == O_RDWR
                   ? diagnostic("write start: can't write file", true, true)
                   : diagnostic("open: " + reason, false, false);
      file = untouched;
      break;
    case Call::kWrite:
    case Call::kPpoll:
      report =
          diagnostic("write: " + reason + (done.from_then_on ? "\n" + endfile : ""), false, true);
      file = done.from_then_on ? untouched : "";
      break;
    case Call::kFtruncate:
      report = diagnostic(endfile, false, true);
      file = done.from_then_on && old != kAbsent && old.size() > table.size()
                 ? table + old.substr(table.size())
                 : table;
      break;
    case Call::kClose:
      report = diagnostic("close: " + reason, false, true);
      file = table;
      break;
    default:
      ADD_FAILURE() << "not an output call: " << context;
      return;
  }
  EXPECT_EQ(result.signal, SIGABRT) << context;
  EXPECT_EQ(result.standard_error, report) << context;
  EXPECT_TRUE(content == file) << context << ": " << content.size() << " bytes, expected "
                               << file.size();
}

// Whether a run whose first failed output call is `done`'s ends well, as the table and
// status 0. Where every output call fails from then on, only an interrupted close does:
// it has released the descriptor. Where the call fails once, a single interruption is
// retried; a failed look for a FIFO leaves the opens to run; an open that fails where
// there is no file is followed by the open that creates it, unless it was that one; a
// ppoll that may watch nothing (EINVAL) gives way to a wait that sleeps.
bool ends_well(const Injection& done, const std::string& old) {
  const bool once = !done.from_then_on;
  const bool interrupted = done.error_number == EINTR;
  if (done.first_failed_spare_look) {
    return once;  // the open that creates goes ahead, and takes a descriptor above
  }
  switch (done.first_failed) {
    case Call::kStat:
      return once;
    case Call::kOpen:
      return once && (interrupted || (old == kAbsent && (done.first_failed_open & O_EXCL) == 0));
    case Call::kPpoll:
      return once && (done.error_number == EINVAL || interrupted);
    case Call::kClose:
      return interrupted;
    default:
      return once && interrupted;
  }
}

TEST_F(FailingCalls, EachFailureOfTheOutputEndsInItsReportAndItsFile) {
  for (const std::string& old : {kAbsent, longer_old_file(), std::string("old\n")}) {
    for (const bool slow_reader : {false, true}) {
      for (const int error_number : {ENOSPC, EIO, EACCES, EINVAL, EINTR}) {
        for (const bool from_then_on : {false, true}) {
          for (int fail_at = 1;; ++fail_at) {
            const std::string context =
                "old size " + std::to_string(old.size()) +
                (slow_reader ? ", slow reader, " : ", ") + std::strerror(error_number) + ", call " +
                std::to_string(fail_at) + (from_then_on ? " and after" : " once");
            ASSERT_LT(fail_at, 50) << "the run never completed: " << context;
            unlink(output().c_str());
            if (old != kAbsent) {
              write_file(output(), old);
            }
            *injection = Injection{.output_calls = true,
                                   .fail_at = fail_at,
                                   .error_number = error_number,
                                   .from_then_on = from_then_on,
                                   .slow_reader = slow_reader};
            const ChildResult result = run_with(kFailingCalls);
            const std::string content = read_file(output());
            const Injection done = *injection;
            if (done.first_failed == Call::kNone) {
              // The run passed every call: it must be a clean, complete run.
              EXPECT_TRUE(result.exited && result.exit_status == 0) << context;
              EXPECT_EQ(content, expected_table()) << context;
              break;
            }
            const std::string failed =
                context + ", first failed call " + name_of(done.first_failed);
            if (ends_well(done, old)) {
              EXPECT_TRUE(result.exited && result.exit_status == 0) << failed;
              EXPECT_EQ(result.standard_error, "") << failed;
              EXPECT_EQ(content, expected_table()) << failed;
              continue;
            }
            expect_output_failure(result, content, old, done, failed);
          }
        }
      }
    }
  }
}

// The signals' and the messages' calls fail in turn, in a clean run and in one that
// fails. Neither the file nor the end may change; a message is whole, or dropped when
// its own write failed for good.
TEST_F(FailingCalls, EachFailureOfTheSignalsOrTheMessagesKeepsTheFileAndTheEnd) {
  const std::string old = "old content\n";
  for (const bool failing_run : {false, true}) {
    for (const int error_number : {ENOSPC, EINVAL, EINTR}) {
      for (const bool from_then_on : {false, true}) {
        for (int fail_at = 1;; ++fail_at) {
          const std::string context =
              std::string(failing_run ? "read-only file, " : "clean run, ") +
              std::strerror(error_number) + ", call " + std::to_string(fail_at) +
              (from_then_on ? " and after" : " once");
          ASSERT_LT(fail_at, 400) << "the run never completed: " << context;
          write_file(output(), old);
          chmod(output().c_str(), failing_run ? 0444 : 0644);
          *injection = Injection{.output_calls = false,
                                 .fail_at = fail_at,
                                 .error_number = error_number,
                                 .from_then_on = from_then_on};
          const ChildResult result = run_with(kFailingCalls, failing_run);
          const std::string content = read_file(output());
          const Injection done = *injection;
          const std::string failed = context + ", first failed call " + name_of(done.first_failed);
          if (!failing_run) {
            EXPECT_TRUE(result.exited && result.exit_status == 0) << failed;
            EXPECT_EQ(result.standard_error, "") << failed;
            EXPECT_EQ(content, expected_table()) << failed;
          } else {
            const bool message_lost =
                done.message_write_at == 0 ||
                (from_then_on ? fail_at <= done.message_write_at
                              : done.first_failed == Call::kWriteMessage && error_number != EINTR);
            EXPECT_EQ(result.signal, SIGABRT) << failed;
            EXPECT_EQ(result.standard_error,
                      message_lost ? "" : diagnostic("write start: can't write file", true, true))
                << failed;
            EXPECT_EQ(content, old) << failed;
          }
          if (done.first_failed == Call::kNone) {
            break;
          }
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
    write_file(output(), longer_old_file());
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

// The records of several statements, through the run-time, in a child.
class Records : public ::testing::Test {
 protected:
  ChildResult run(const std::function<void()>& body) {
    ChildOptions options;
    options.directory = directory_.path();
    RunningProgram child = launch_in_child(options, body);
    return finish(child, std::chrono::seconds(20));
  }
  [[nodiscard]] std::string file(const std::string& name) const {
    return read_file(directory_.file(name));
  }

  TemporaryDirectory directory_;
};

void write_items(const cilist& request, const std::vector<float>& items) {
  s_wsfe(request);
  for (const float item : items) {
    do_fio(1, &item, sizeof item);
  }
  e_wsfe();
}

std::string field_of(float value) {
  const RealField field = encode_real_field(value);
  return {field.data(), field.size()};
}

// Five tables' worth through one unit, several times its buffer, while another unit holds
// records of its own in the next buffer: neither spills into the other.
TEST_F(Records, ManyBuffersWorthReachTheFileWholeBesideAnotherUnit) {
  const ChildResult result = run([] {
    static constexpr cilist kWide = write_request();
    static constexpr cilist kOther = write_request(9);
    f_open(open_request({.file_name = "wide.d"}));
    f_open(open_request({.unit = 9, .file_name = "other.d"}));
    write_items(kOther, {1.0F, 2.0F});
    for (int copy = 0; copy < 5; ++copy) {
      for (int i = kFirstIndex; i <= kLastIndex; ++i) {
        const SampleRecord a = sample_curve_a(i);
        write_items(kWide, {a.x, a.y});
      }
      for (int i = kFirstIndex; i <= kLastIndex; ++i) {
        const SampleRecord b = sample_curve_b(i);
        write_items(kWide, {b.x, b.y});
      }
    }
    write_items(kOther, {3.0F, 4.0F});
    f_clos({0, 8, {}});
    f_clos({0, 9, {}});
    _exit(0);
  });
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  std::string five_tables;
  for (int copy = 0; copy < 5; ++copy) {
    five_tables += expected_table();
  }
  static_assert(std::size_t{5} * 12462 > 3 * kStreamBufferSize);
  EXPECT_TRUE(file("wide.d") == five_tables) << file("wide.d").size() << " bytes";
  EXPECT_EQ(file("other.d"),
            field_of(1.0F) + field_of(2.0F) + "\n" + field_of(3.0F) + field_of(4.0F) + "\n");
}

// Formats of one length that differ in a word the cache compares, or in the bytes after
// the last whole word, and one longer than the cache holds: each statement takes its
// own. A format used up by the items starts a new record.
TEST_F(Records, EachStatementTakesItsOwnFormatAmongFormatsOfOneLength) {
  const ChildResult result = run([] {
    static const std::string kPadding(31, ' ');
    static const std::string kTailTwo = "(" + kPadding + "2G15.6)";
    static const std::string kTailOne = "(" + kPadding + "1G15.6)";
    static const std::string kLong = "(" + std::string(400, ' ') + "2G15.6)";
    f_open(open_request());
    write_items(write_request(), {1.0F, 2.0F});
    write_items({0, 8, 0, "(1G15.6)", 0}, {3.0F, 4.0F, 5.0F});
    write_items({0, 8, 0, kTailTwo, 0}, {6.0F, 7.0F});
    write_items({0, 8, 0, kTailOne, 0}, {8.0F, 9.0F});
    write_items({0, 8, 0, kLong, 0}, {10.0F, 11.0F});
    write_items(write_request(), {12.0F, 13.0F});
    write_items({0, 8, 0, "(1G15.6)  ", 0}, {14.0F});
    write_items(write_request(), {15.0F, 16.0F});

    f_clos({0, 8, {}});
    _exit(0);
  });
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  const auto line = [](std::initializer_list<float> items) {
    std::string text;
    for (const float item : items) {
      text += field_of(item);
    }
    return text + "\n";
  };
  EXPECT_EQ(file("varnel.d"), line({1.0F, 2.0F}) + line({3.0F}) + line({4.0F}) + line({5.0F}) +
                                  line({6.0F, 7.0F}) + line({8.0F}) + line({9.0F}) +
                                  line({10.0F, 11.0F}) + line({12.0F, 13.0F}) + line({14.0F}) +
                                  line({15.0F, 16.0F}));
}

// A write that takes nothing and gives no reason is a failure, reported, not a loop.
TEST_F(Records, AWriteThatTakesNothingIsReportedNotRetriedForEver) {
  const ChildResult result = run([] {
    use_calls_replaced([](SystemCalls& calls) {
      calls.write = [](int /*fd*/, const void* /*data*/, size_t /*size*/) -> ssize_t { return 0; };
    });
    start_program();
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, diagnostic("write: Input/output error", false, true));
}

// The exit-time close goes through the units in the order of their numbers, whatever
// order they connected in: the first whose write fails is the one reported.
TEST_F(Records, TheExitTimeCloseGoesByUnitNumber) {
  const ChildResult result = run([] {
    use_calls_replaced([](SystemCalls& calls) {
      calls.write = [](int /*fd*/, const void* /*data*/, size_t /*size*/) -> ssize_t {
        errno = ENOSPC;
        return -1;
      };
    });
    f_open(open_request({.unit = 9, .file_name = "nine.d"}));
    f_open(open_request({.unit = 8, .file_name = "eight.d"}));
    write_items(write_request(9), {1.0F, 2.0F});
    write_items(write_request(8), {3.0F, 4.0F});
    f_exit();
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, diagnostic("write: No space left on device", false, true,
                                              {.unit = 8, .name = "eight.d"}));
}

// Every stream lent at once, the last slot's too: the exit-time close secures each.
TEST_F(Records, TheExitTimeCloseSecuresEveryStream) {
  const ChildResult result = run([] {
    for (int unit = 1; unit <= static_cast<int>(kMaxConnectedFiles); ++unit) {
      const std::string name = "file" + std::to_string(unit);
      f_open(open_request({.unit = unit, .file_name = name}));
      write_items(write_request(unit), {static_cast<float>(unit), 2.0F});
    }
    f_exit();
    _exit(0);
  });
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  for (int unit = 1; unit <= static_cast<int>(kMaxConnectedFiles); ++unit) {
    EXPECT_EQ(file("file" + std::to_string(unit)),
              field_of(static_cast<float>(unit)) + field_of(2.0F) + "\n")
        << "unit " << unit;
  }
}

// Units are lent streams as they connect and give them back as they close, so a program
// may connect more files in turn than at once.
TEST_F(Records, ClosedUnitsGiveTheirStreamsBack) {
  const ChildResult result = run([] {
    for (int round = 0; round < 3 * static_cast<int>(kMaxConnectedFiles); ++round) {
      const std::string name = "file" + std::to_string(round);
      f_open(open_request({.file_name = name}));
      write_items(write_request(), {1.0F, 2.0F});
      f_clos({0, 8, {}});
    }
    _exit(0);
  });
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  EXPECT_EQ(file("file23"), field_of(1.0F) + field_of(2.0F) + "\n");
}

// "././..." of `length` characters (even): a path to the current folder that long.
std::string dots_and_slashes(std::size_t length) {
  std::string path;
  while (path.size() < length) {
    path += "./";
  }
  return path;
}

// The longest file name an open takes: PATH_MAX less its terminator. Written out, so that
// a change of the library's own limit shows here.
constexpr std::size_t kNameLimit = 4095;

// Requests the library refuses: each ends the run with its exact diagnostic, and where a
// case wrote a record first, the file holds that record and nothing more.
TEST(Requests, ThatCannotBeCarriedOutAreFatalWithTheirReason) {
  static constexpr cilist kWrite = write_request();
  static const std::string kOneRecord = field_of(1.0F) + field_of(2.0F) + "\n";
  static const std::string kNamePastTheLimit = dots_and_slashes(kNameLimit - 7) + "varnel.d";
  const struct {
    const char* name;
    std::function<void()> body;
    std::string standard_error;
    const std::string* file = nullptr;  // varnel.d afterwards, where the case wrote to it
  } cases[] = {
      {"unit out of range", [] { f_open(open_request({.unit = 100})); },
       diagnostic("open: illegal unit number", false, false, {.unit = 100})},
      {"status other than unknown", [] { f_open(open_request({.status = "new"})); },
       diagnostic("open: unsupported open request", false, false)},
      {"status that only begins as unknown", [] { f_open(open_request({.status = "unk"})); },
       diagnostic("open: unsupported open request", false, false)},
      {"access other than sequential",
       [] {
         olist request = open_request();
         request.access = "direct";
         f_open(request);
       },
       diagnostic("open: unsupported open request", false, false)},
      {"more files than streams",
       [] {
         for (int unit = 1; unit <= 9; ++unit) {
           const std::string name = "file" + std::to_string(unit);  // copied by f_open
           f_open(open_request({.unit = unit, .file_name = name}));
         }
       },
       diagnostic("open: too many files connected", false, false, {.unit = 9, .name = "file9"})},
      {"write to a unit never connected", [] { s_wsfe(kWrite); },
       diagnostic("write start: unit not connected", true, true, {.name = ""})},
      {"write to a unit never connected, after another unit's open",
       [] {
         f_open(open_request());
         s_wsfe(write_request(9));
       },
       diagnostic("write start: unit not connected", true, true, {.unit = 9, .name = ""})},
      {"item with no write statement under way",
       [] {
         f_open(open_request());
         write_items(kWrite, {1.0F, 2.0F});
         const float item = 3.0F;
         do_fio(1, &item, sizeof item);
       },
       diagnostic("write: no write statement under way", false, true), &kOneRecord},
      {"end with no write statement under way",
       [] {
         f_open(open_request());
         write_items(kWrite, {1.0F, 2.0F});
         e_wsfe();
       },
       diagnostic("write end: no write statement under way", false, true), &kOneRecord},
      {"format other than G15.6",
       [] {
         f_open(open_request());
         s_wsfe(write_request(8, "(2F15.6)"));
       },
       diagnostic("write start: expected a G edit descriptor", true, true, {.format = "(2F15.6)"})},
      {"item that is not a single-precision real",
       [] {
         f_open(open_request());
         s_wsfe(kWrite);
         const double item = 1.0;
         do_fio(1, &item, sizeof item);
       },
       diagnostic("write: item is not a single-precision real", true, true)},
      {"unit below the range", [] { f_open(open_request({.unit = -1})); },
       diagnostic("open: illegal unit number", false, false, {.unit = -1})},
      {"record length", [] { f_open(open_request({.record_length = 31})); },
       diagnostic("open: unsupported open request", false, false)},
      {"empty file name", [] { f_open(open_request({.file_name = ""})); },
       diagnostic("open: No such file or directory", false, false, {.name = ""})},
      {"file name past the limit", [] { f_open(open_request({.file_name = kNamePastTheLimit})); },
       diagnostic("open: File name too long", false, false, {.name = kNamePastTheLimit})},
      {"format that only begins as the one before",
       [] {
         f_open(open_request());
         write_items(kWrite, {1.0F, 2.0F});
         s_wsfe(write_request(8, "(2G15.6)X"));
       },
       diagnostic("write start: unexpected text after the closing ')'", true, true,
                  {.format = "(2G15.6)X"})},
      {"close status other than keep",
       [] {
         f_open(open_request());
         f_clos({0, 8, "delete"});
       },
       diagnostic("close: unsupported close status", false, false)},
      {"form other than formatted",
       [] {
         olist request = open_request();
         request.form = "unformatted";
         f_open(request);
       },
       diagnostic("open: unsupported open request", false, false)},
      {"write to a unit out of range", [] { s_wsfe(write_request(100)); },
       diagnostic("write start: illegal unit number", true, true, {.unit = 100, .name = ""})},
      {"close of a unit out of range",
       [] {
         const cllist request{.error_flag = 0, .unit = 100, .status = {}};
         f_clos(request);
       },
       diagnostic("close: illegal unit number", false, false, {.unit = 100, .name = ""})},
      {"write after the unit's close",
       [] {
         f_open(open_request());
         write_items(kWrite, {1.0F, 2.0F});
         f_clos({0, 8, {}});
         s_wsfe(kWrite);
       },
       diagnostic("write start: unit not connected", true, true), &kOneRecord},
      {"write after the exit-time close",
       [] {
         f_open(open_request());
         write_items(kWrite, {1.0F, 2.0F});
         f_exit();
         s_wsfe(kWrite);
       },
       diagnostic("write start: unit not connected", true, true), &kOneRecord},
      {"statement after another unit's open names its own unit",
       [] {
         f_open(open_request());
         write_items(kWrite, {1.0F, 2.0F});
         f_open(open_request({.unit = 9, .file_name = "other.d"}));
         s_wsfe(kWrite);
         const double item = 1.0;
         do_fio(1, &item, sizeof item);
       },
       diagnostic("write: item is not a single-precision real", true, true)},
      {"statement whose format text the caller has since overwritten",
       [] {
         static std::string format = "(2G15.6)";
         f_open(open_request());
         write_items({0, 8, 0, format, 0}, {1.0F, 2.0F});
         format = "(9X9.9Y)";
         s_wsfe(kWrite);  // the same text as the first held
         const double item = 1.0;
         do_fio(1, &item, sizeof item);
       },
       diagnostic("write: item is not a single-precision real", true, true), &kOneRecord},
      {"item shorter than a single-precision real",
       [] {
         f_open(open_request());
         s_wsfe(kWrite);
         const short item = 1;
         do_fio(1, &item, sizeof item);
       },
       diagnostic("write: item is not a single-precision real", true, true)},
  };
  for (const auto& c : cases) {
    const TemporaryDirectory directory;
    ChildOptions options;
    options.directory = directory.path();
    const ChildResult result = run_in_child(options, c.body);
    EXPECT_EQ(result.signal, SIGABRT) << c.name;
    EXPECT_EQ(result.standard_error, c.standard_error) << c.name;
    if (c.file != nullptr) {
      EXPECT_EQ(read_file(directory.file("varnel.d")), *c.file) << c.name;
    }
  }
}

// The room a record needs includes its line feed. Unit 8 writes records of two fields,
// then of one, until a last one-field record would end one byte past its stream's buffer,
// where the stream's name follows; unit 9 holds the next stream. A failure on unit 8
// then names its file as it was opened, and unit 9's file is untouched.
TEST(Requests, ARecordThatEndsAtTheBuffersEndLeavesTheNameAfterItAlone) {
  // 15 records of 31 bytes and then records of 16 come to one byte more than the buffer.
  constexpr std::size_t kTwoFieldRecords = 15;
  constexpr std::size_t kOneFieldRecords = (kStreamBufferSize + 1 - kTwoFieldRecords * 31) / 16;
  static_assert(kTwoFieldRecords * 31 + kOneFieldRecords * 16 == kStreamBufferSize + 1);
  const TemporaryDirectory directory;
  ChildOptions options;
  options.directory = directory.path();
  const ChildResult result = run_in_child(options, [] {
    static constexpr cilist kTwoFields = write_request(8);
    static constexpr cilist kOneField = write_request(8, "(G15.6)");
    f_open(open_request({.file_name = "a.d"}));
    f_open(open_request({.unit = 9, .file_name = "b.d"}));
    for (std::size_t i = 0; i < kTwoFieldRecords; ++i) {
      write_items(kTwoFields, {1.0F, 2.0F});
    }
    for (std::size_t i = 0; i < kOneFieldRecords; ++i) {
      write_items(kOneField, {3.0F});
    }
    s_wsfe(write_request(8, "(2F15.6)"));
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error,
            diagnostic("write start: expected a G edit descriptor", true, true,
                       {.unit = 8, .name = "a.d", .format = "(2F15.6)"}));
  EXPECT_EQ(read_file(directory.file("a.d")).size(), kTwoFieldRecords * 31 + kOneFieldRecords * 16);
  EXPECT_EQ(read_file(directory.file("b.d")), "");
}

// Requests at the edges of what the library takes: specifiers in capitals, unit 0, a
// name of the longest length, and a second open of a connected unit, which first
// disconnects the old file (flushed and cut) and then holds the shorter new name.
TEST(Requests, AtTheEdgesOfWhatIsTakenAreCarriedOut) {
  const TemporaryDirectory directory;
  write_file(directory.file("long.d"), std::string(100, 'x'));
  ChildOptions options;
  options.directory = directory.path();
  const ChildResult result = run_in_child(options, [] {
    static const std::string longest = dots_and_slashes(kNameLimit - 7) + "limit.d";
    static constexpr cilist kUnitZero = write_request(0);
    f_open({0, 0, longest, "UNKNOWN", "SEQUENTIAL", "FORMATTED", 0, {}});
    write_items(kUnitZero, {1.0F, 2.0F});
    f_clos({0, 0, "KEEP"});
    f_open(open_request({.file_name = "long.d"}));
    write_items(write_request(), {3.0F, 4.0F});
    f_open(open_request({.file_name = "s.d"}));
    write_items(write_request(), {5.0F, 6.0F});
    s_wsfe(write_request(8, "(2F15.6)"));  // a failure, to show the unit's name
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.standard_error, diagnostic("write start: expected a G edit descriptor", true,
                                              true, {.name = "s.d", .format = "(2F15.6)"}));
  EXPECT_EQ(read_file(directory.file("limit.d")), field_of(1.0F) + field_of(2.0F) + "\n");
  EXPECT_EQ(read_file(directory.file("long.d")), field_of(3.0F) + field_of(4.0F) + "\n");
  EXPECT_EQ(read_file(directory.file("s.d")), field_of(5.0F) + field_of(6.0F) + "\n");
}

// A long run of interruptions of one call, fifty in a row before it goes through, as
// under a storm of signals that the program ignores: the write, the opens and the cut
// are all tried again, and the file is exact.
Call interrupted_call = Call::kNone;
int interruptions_left = 0;

bool interrupted_now(Call call) {
  if (call != interrupted_call) {
    return false;
  }
  if (interruptions_left == 0) {
    interruptions_left = 50;  // the next call of this kind is interrupted as often
    return false;
  }
  --interruptions_left;
  errno = EINTR;
  return true;
}

TEST_F(FailingCalls, FiftyInterruptionsInARowStillGiveTheExactFile) {
  for (const Call call : {Call::kWrite, Call::kOpen, Call::kFtruncate}) {
    write_file(output(), longer_old_file());
    interrupted_call = call;
    interruptions_left = 50;
    SystemCalls calls = posix_system_calls();
    calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
      return interrupted_now(Call::kWrite) ? -1 : posix_system_calls().write(fd, data, size);
    };
    calls.open = [](const char* path, int flags, mode_t mode) {
      return interrupted_now(Call::kOpen) ? -1 : posix_system_calls().open(path, flags, mode);
    };
    calls.ftruncate = [](int fd, off_t length) {
      return interrupted_now(Call::kFtruncate) ? -1 : posix_system_calls().ftruncate(fd, length);
    };
    const ChildResult result = run_with(calls);
    const std::string context = std::string("call ") + name_of(call);
    EXPECT_TRUE(result.exited && result.exit_status == 0) << context;
    EXPECT_EQ(result.standard_error, "") << context;
    EXPECT_TRUE(read_file(output()) == expected_table()) << context;
  }
}

// A call that never makes progress and never fails for good: each is tried a bounded
// number of times in a row, then reported, and the file is left as the failure leaves it.
TEST_F(FailingCalls, ACallThatNeverMakesProgressEndsInItsReport) {
  struct Case {
    const char* name;
    bool fifo;  // the output is a FIFO with a reader, else a new regular file
    SystemCalls calls;
    const char* reason;  // the report's
  };
  SystemCalls eagain = posix_system_calls();
  eagain.write = [](int /*fd*/, const void* /*data*/, size_t /*size*/) -> ssize_t {
    errno = EAGAIN;
    return -1;
  };
  SystemCalls eintr_wait = eagain;
  eintr_wait.ppoll = [](pollfd* /*requests*/, nfds_t /*count*/, const timespec* /*timeout*/,
                        const sigset_t* /*mask*/) {
    errno = EINTR;  // as if interrupted, with no ending signal
    return -1;
  };
  SystemCalls eintr_write = posix_system_calls();
  eintr_write.write = [](int /*fd*/, const void* /*data*/, size_t /*size*/) -> ssize_t {
    errno = EINTR;
    return -1;
  };
  const Case cases[] = {
      {"a regular file's write says EAGAIN", false, eagain, "Resource temporarily unavailable"},
      {"a FIFO's wait is interrupted", true, eintr_wait, "Interrupted system call"},
      {"a write is interrupted", false, eintr_write, "Interrupted system call"},
  };
  for (const Case& c : cases) {
    unlink(output().c_str());
    int reader = -1;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(output().c_str(), 0666), 0);
      reader = open(output().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ChildOptions options;
    options.directory = directory_.path();
    RunningProgram child = launch_in_child(options, [&c] {
      use_system_calls(c.calls);
      start_program();
    });
    const ChildResult result = finish(child, std::chrono::seconds(10));
    EXPECT_EQ(result.signal, SIGABRT) << c.name;
    EXPECT_EQ(result.standard_error, diagnostic(std::string("write: ") + c.reason, false, true))
        << c.name;
    if (reader >= 0) {
      EXPECT_EQ(read_all(reader), "") << c.name;
      close(reader);
    } else {
      EXPECT_EQ(read_file(output()), "") << c.name;
    }
  }
}

// With no descriptor to watch, a slow reader is waited for by short sleeps; one that a
// signal interrupts, as a stop for job control does, is no failure.
int pauses = 0;
TEST_F(FailingCalls, AnInterruptedSleepForASlowReaderIsNoFailure) {
  write_file(output(), longer_old_file());
  pauses = 0;
  SystemCalls calls = posix_system_calls();
  calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
    static int writes = 0;
    if (++writes % 2 == 1) {
      errno = EAGAIN;  // no room yet
      return -1;
    }
    return posix_system_calls().write(fd, data, size);
  };
  calls.ppoll = [](pollfd* requests, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    if (requests != nullptr) {
      errno = EINVAL;  // no descriptor may be watched
      return -1;
    }
    if (++pauses == 1) {
      errno = EINTR;
      return -1;
    }
    return posix_system_calls().ppoll(requests, count, timeout, mask);
  };
  const ChildResult result = run_with(calls);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.standard_error;
  EXPECT_TRUE(read_file(output()) == expected_table());
}

// A report longer than its room, with a format of 10,000 characters, is cut at the room
// and the run still ends by SIGABRT.
TEST(Requests, AReportLongerThanItsRoomIsCutAndTheRunStillEnds) {
  const TemporaryDirectory directory;
  ChildOptions options;
  options.directory = directory.path();
  static const std::string format = "(" + std::string(9998, 'F') + ")";
  const ChildResult result = run_in_child(options, [] {
    f_open(open_request());
    s_wsfe(write_request(8, format));
  });
  const std::string whole =
      diagnostic("write start: expected a G edit descriptor", true, true, {.format = format});
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_TRUE(result.standard_error == whole.substr(0, 8192))
      << result.standard_error.size() << " bytes";
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// The stop: its STOP message, the units closed first, and the status.
class Stop : public InAFolder {};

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

}  // namespace
}  // namespace varnel::testing
