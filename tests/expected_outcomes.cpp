/*
 * Builds what tests compare a child's run with: its file, its end and its standard error. The
 * known-good table is read once, on first use, and line ranges are cut from that copy. Diagnostics
 * are assembled from the caller's reason and state, so a test can compare the whole text.
 */
#include "expected_outcomes.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "curves.h"
#include "output_file.h"
#include "requests.h"

#include <cstddef>
#include <stdexcept>

namespace varnel::testing {

const std::string& longer_old_file() {
  static const std::string old(20000, 'x');
  return old;
}

const std::string& expected_table() {
  static const std::string table = [] {
    std::string content = read_file(VARNEL_TEST_DATA "/varnel.d");
    // 402 lines of 31 bytes make 12462. A throw leaves the static uninitialized, so the next call
    // reads the file again.
    if (content.size() != static_cast<std::size_t>(kLineCount) * kLineLength) {
      throw std::runtime_error("the known-good table " VARNEL_TEST_DATA "/varnel.d is missing");
    }
    return content;
  }();
  return table;
}

std::string expected_lines(int first, int count) {
  const auto line = static_cast<std::size_t>(kLineLength);
  return expected_table().substr(static_cast<std::size_t>(first - 1) * line,
                                 static_cast<std::size_t>(count) * line);
}

void write_curve_a_records(int count) {
  const cilist statement = write_request();
  for (int i = kFirstIndex; i < kFirstIndex + count; ++i) {
    const SampleRecord record = sample_curve_a(i);
    s_wsfe(statement);
    do_fio(1, &record.x, 4);
    do_fio(1, &record.y, 4);
    e_wsfe();
  }
}

void expect_ended_by(const ChildResult& result, const EndingSignal& ending,
                     const std::string& context) {
  if (ending.exits_with_status_1) {
    EXPECT_TRUE(result.exited && result.exit_status == 1) << context;
  } else {
    // Compares end_signal, not number: SIGQUIT's run is expected to die by SIGABRT.
    EXPECT_EQ(result.signal, ending.end_signal) << context;
  }
}

std::string diagnostic(const std::string& reason_line, bool inside_write, bool sequential,
                       const ApparentState& state) {
  std::string text = reason_line + "\napparent state: unit " + std::to_string(state.unit) +
                     " named " + state.name + "\n";
  if (inside_write) {
    text += "last format: " + state.format + "\n";
  }
  text += sequential ? "lately writing sequential formatted external IO\n"
                     : "lately writing direct unformatted external IO\n";
  return text;
}

std::size_t pipe_room(int fd) { return static_cast<std::size_t>(fcntl(fd, F_GETPIPE_SZ)); }

// A 4096-byte pipe cannot take the table's 12462 bytes at once; one of 16384 can.
bool table_fits_the_pipe(int fd) { return pipe_room(fd) >= expected_table().size(); }

}  // namespace varnel::testing
