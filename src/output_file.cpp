#include "output_file.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "connection.h"
#include "diagnostics.h"
#include "format.h"
#include "real_field.h"
#include "signals.h"

namespace varnel {
namespace {

// The record being assembled. It is built in place in its unit's buffer, just past the
// pending whole records, and becomes pending itself only when it ends.
struct Record {
  RecordLayout layout;
  std::size_t room_needed = 0;  // by the longest record of the layout, line feed included
  Unit* target = nullptr;
  char* cursor = nullptr;  // where the record's next field goes
  int fields_left = 0;     // before the format is used up
};

Record record;

FormatCache parsed_format;

// The unit whose last write statement started with the checks done and the format the
// cache holds, so that the next one on it with that format needs no check but the
// format's; -1 when none. Every statement that may change what those checks found, or
// what the diagnostics name, comes through enter_statement first, which forgets it.
int ready_unit = -1;

void enter_statement(int unit) {
  ready_unit = -1;
  io_state.unit = unit;
}

// Whether a specifier is absent or, ignoring case, says `expected` (in lower case).
bool absent_or_equal(std::string_view value, std::string_view expected) {
  if (value.empty()) {
    return true;
  }
  if (value.size() != expected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c =
        value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] - 'A' + 'a') : value[i];
    if (c != expected[i]) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void fail(const char* step, int error_number) {
  end_run_if_failed_by_signal(error_number);
  fatal_system_error(step, error_number);
}

// Disconnects in the main flow, reporting every failure.
void disconnect(Unit& unit) {
  if (unit.has_output && !flush(unit)) {
    fail("write", errno);
  }
  if (!cut_after_whole_records(unit)) {
    end_run_if_failed_by_signal(errno);
    fatal("endfile", "truncation failed in endfile");
  }
  if (!other_unit_has_output(&unit)) {
    enter_phase(Phase::kFilesWhole);
  }
  if (!close_unit(unit)) {
    fail("close", errno);
  }
}

// Makes room for the longest record the format allows; only whole records are pending
// here, so a flush never splits one.
[[gnu::cold]] [[gnu::noinline]] void flush_for_room(Unit& unit) {
  if (!flush(unit)) {
    fail("write", errno);
  }
}

void start_record() {
  Unit& unit = *record.target;
  if (record.room_needed > unit.records.room()) [[unlikely]] {
    flush_for_room(unit);
  }
  record.cursor = unit.records.next();
  record.fields_left = record.layout.descriptors;
}

// Hands the record to the stream: its bytes become pending. start_record reserved the
// room for the longest record the format allows, line feed included.
void end_record() {
  Unit& unit = *record.target;
  *record.cursor++ = '\n';
  unit.records.hand_over(record.cursor);
}

}  // namespace

int f_open(const olist& request) {
  enter_statement(request.unit);
  io_state.open_name = request.file_name;  // until the unit holds the name
  if (!valid_unit(request.unit)) {
    fatal("open", "illegal unit number");
  }
  if (!absent_or_equal(request.status, "unknown") ||
      !absent_or_equal(request.access, "sequential") ||
      !absent_or_equal(request.form, "formatted") || request.record_length != 0) {
    fatal("open", "unsupported open request");
  }
  if (request.file_name.empty() || request.file_name.size() > kMaxFileName) {
    fatal_system_error("open", request.file_name.empty() ? ENOENT : ENAMETOOLONG);
  }
  Unit& unit = unit_at(request.unit);
  // The first open finds no unit connected without reading the table, whose first touch
  // is then a write: one page fault, not two.
  if (any_unit_connected() && unit.connected) {
    disconnect(unit);
  }
  // The stream holds the name the open uses, with its terminator.
  if (lend_stream(unit, request.file_name) == nullptr) {
    fatal("open", "too many files connected");
  }
  if (!connect(unit)) {
    const int error_number = errno;
    release(unit);
    fail("open", error_number);
  }
  io_state.open_name = {};
  end_run_if_signal_taken();
  return 0;
}

namespace {

// Starts the statement's first record on `unit`, which can take it, with `layout`.
int start_write(Unit& unit, const RecordLayout& layout) {
  record.layout = layout;
  record.room_needed = static_cast<std::size_t>(layout.descriptors) * kRealFieldWidth + 1;
  record.target = &unit;
  unit.has_output = true;
  start_record();
  return 0;
}

// A write statement with every check: the unit's number, connection and access, and
// its format, parsed unless the cache holds it. Out of line, so that the statements of a
// loop start with two tests.
[[gnu::cold]] [[gnu::noinline]] int start_write_slowly(const cilist& request) {
  enter_statement(request.unit);
  io_state.sequential = true;
  io_state.formatted = true;
  io_state.inside_write = true;
  io_state.format = request.format;
  if (!valid_unit(request.unit)) {
    fatal("write start", "illegal unit number");
  }
  Unit& unit = unit_at(request.unit);
  if (!unit.connected) {
    fatal("write start", "unit not connected");
  }
  if (!unit.writable) {
    fatal("write start", "can't write file");
  }
  if (!parsed_format.holds(request.format)) {
    const FormatParse parse = parse_format(request.format);
    if (parse.error != nullptr) {
      fatal("write start", parse.error);
    }
    parsed_format.remember(request.format, parse.layout);
    if (!parsed_format.holds(request.format)) {  // too long to keep: parsed every time
      return start_write(unit, parse.layout);
    }
  }
  // The diagnostics name the cache's copy, which every statement that skips the checks
  // holds too, and which outlasts the caller's text.
  io_state.format = parsed_format.text();
  ready_unit = request.unit;
  return start_write(unit, parsed_format.layout());
}

}  // namespace

// A statement on the ready unit with the format the cache holds finds the statement
// state as the last one left it: the unit, the layout and the diagnostics' words.
int s_wsfe(const cilist& request) {
  if (request.unit != ready_unit || !parsed_format.holds(request.format)) [[unlikely]] {
    return start_write_slowly(request);
  }
  io_state.inside_write = true;
  start_record();
  return 0;
}

namespace {

// Items in any number, each starting a new record when the format is used up.
[[gnu::noinline]] int put_items(int count, const void* address, int length) {
  if (!io_state.inside_write || length != static_cast<int>(sizeof(float))) [[unlikely]] {
    fatal("write", io_state.inside_write ? "item is not a single-precision real"
                                         : "no write statement under way");
  }
  const auto* bytes = static_cast<const unsigned char*>(address);
  for (int i = 0; i < count; ++i) {
    if (record.fields_left == 0) {
      end_record();  // the format is used up: its list starts again on a new record
      start_record();
    }
    float value = 0;
    std::memcpy(&value, bytes + static_cast<std::size_t>(i) * sizeof(float), sizeof(float));
    write_real_field(value, record.cursor);
    record.cursor += kRealFieldWidth;
    --record.fields_left;
  }
  return 0;
}

}  // namespace

// One item into a record with a field left for it, as each item of the program's
// statements comes, takes the short way: no loop, and nothing kept across a call.
int do_fio(int count, const void* address, int length) {
  if (count == 1 && length == static_cast<int>(sizeof(float)) && io_state.inside_write &&
      record.fields_left > 0) [[likely]] {
    char* const field = record.cursor;
    record.cursor = field + kRealFieldWidth;
    --record.fields_left;
    float value = 0;
    std::memcpy(&value, address, sizeof value);
    write_real_field(value, field);
    return 0;
  }
  return put_items(count, address, length);
}

int e_wsfe() {
  if (!io_state.inside_write) {
    fatal("write end", "no write statement under way");
  }
  end_record();
  io_state.inside_write = false;
  return 0;
}

int f_clos(const cllist& request) {
  enter_statement(request.unit);
  if (!valid_unit(request.unit)) {
    fatal("close", "illegal unit number");
  }
  if (!absent_or_equal(request.status, "keep")) {
    fatal("close", "unsupported close status");
  }
  Unit& unit = unit_at(request.unit);
  if (unit.connected) {
    disconnect(unit);
  }
  return 0;
}

void f_exit() {
  for_each_connected_unit([](int number, Unit& unit) {
    enter_statement(number);
    disconnect(unit);
  });
}

void s_stop(const char* code, int length) {
  f_exit();  // the file first, the words after
  end_run_by_stop({code, length > 0 ? static_cast<std::size_t>(length) : 0});
}

}  // namespace varnel
