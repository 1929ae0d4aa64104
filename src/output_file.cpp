#include "output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "format.h"
#include "real_field.h"
#include "signal_mask.h"
#include "standard_error.h"
#include "system_calls.h"

namespace varnel {
namespace {

// Large enough that the whole table leaves in one write at disconnect.
constexpr std::size_t kStreamBufferSize = 16384;
constexpr std::size_t kMaxFileName = 4095;

// The storage of a connected file: its name and its stream buffer. Few files are open at
// once, so slots are lent to units as they connect: the unit table stays a few pages,
// and only the slots in use are ever touched.
struct Stream {
  std::array<char, kMaxFileName + 1> name{};
  std::array<char, kStreamBufferSize> buffer{};
};

constexpr std::size_t kMaxConnectedFiles = 8;
std::array<Stream, kMaxConnectedFiles> streams;
std::array<bool, kMaxConnectedFiles> stream_in_use{};

// All members start as zero so the tables live in zero-filled storage. Everything but
// `pending` changes only while the guarded signals are blocked, so a handler finds it whole.
struct Unit {
  bool connected{};
  bool writable{};
  bool regular{};  // only a regular file has a length to cut
  bool writing{};  // the last operation was a write: disconnect flushes and cuts
  bool failed{};   // a write failed: nothing more is written (sticky)
  int fd{};
  off_t offset{};  // where the buffer's first byte goes in the file
  // Bytes of whole records in the buffer; published last, so a signal handler that
  // reads it sees only records whose bytes are all in place.
  std::atomic<std::size_t> pending{};
  // Bytes of the pending records already written. A flush resumes here, so no byte
  // reaches the file twice, whoever flushes next.
  std::size_t flushed{};
  std::size_t name_length{};
  Stream* stream{};  // lent while connected; its name outlasts a failed close
};

std::array<Unit, kUnitCount> units;

// The I/O statement under way: what the diagnostics report, and the record being
// assembled. A record is built in place in its unit's buffer, just past the pending whole
// records, and becomes pending itself only when it ends.
struct Statement {
  int unit = 0;
  std::string_view open_name;  // the file named by an open request not yet carried out
  bool sequential = false;
  bool formatted = false;
  bool inside_write = false;
  std::string_view format;
  RecordLayout layout;
  Unit* target = nullptr;
  char* cursor = nullptr;  // where the record's next field goes
  int fields_left = 0;     // before the format is used up
};

Statement statement;

// The format last parsed, kept as a copy, so a statement repeated in a loop is parsed once.
struct ParsedFormat {
  std::array<char, 64> text{};
  std::size_t length = 0;
  bool valid = false;
  RecordLayout layout;

  // Word by word: a format is a few words long, and a call to memcmp costs more than
  // the comparison itself.
  [[nodiscard]] bool holds(std::string_view format) const {
    if (!valid || format.size() != length) {
      return false;
    }
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t)) {
      std::uint64_t held = 0;
      std::uint64_t given = 0;
      std::memcpy(&held, text.data() + i, sizeof held);
      std::memcpy(&given, format.data() + i, sizeof given);
      if (held != given) {
        return false;
      }
    }
    for (; i < length; ++i) {
      if (text[i] != format[i]) {
        return false;
      }
    }
    return true;
  }

  void remember(std::string_view format, const RecordLayout& parsed) {
    valid = format.size() <= text.size();
    if (valid) {
      std::memcpy(text.data(), format.data(), format.size());
      length = format.size();
      layout = parsed;
    }
  }
};

ParsedFormat parsed_format;

bool exit_close_done = false;

// Assembles a diagnostic without stdio, so it leaves in one write.
class Message {
 public:
  Message& text(std::string_view part) {
    if (part.empty()) {
      return *this;  // an absent name has no storage to copy from
    }
    const std::size_t room = buffer_.size() - length_;
    const std::size_t count = part.size() < room ? part.size() : room;
    std::memcpy(buffer_.data() + length_, part.data(), count);
    length_ += count;
    return *this;
  }

  Message& number(int value) {
    std::array<char, 12> digits{};
    std::size_t start = digits.size();
    auto magnitude = static_cast<unsigned>(value);
    magnitude = value < 0 ? 0U - magnitude : magnitude;  // whole, even for INT_MIN
    do {
      digits[--start] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
      digits[--start] = '-';
    }
    return text({digits.data() + start, digits.size() - start});
  }

  [[nodiscard]] std::string_view view() const { return {buffer_.data(), length_}; }

 private:
  std::array<char, 8192> buffer_{};
  std::size_t length_ = 0;
};

// Marks the unit closed and gives its stream back; the name stays readable until the
// slot is lent again.
void release(Unit& unit) {
  unit.connected = false;
  stream_in_use[static_cast<std::size_t>(unit.stream - streams.data())] = false;
}

bool valid_unit(int unit) { return unit >= 0 && unit < kUnitCount; }

Unit& unit_at(int unit) { return units[static_cast<std::size_t>(unit)]; }

// Waits until `fd`, which does not block, takes more output. This is the one place where
// a flush lets the guarded signals through (under `wait_mask`, atomically), so a
// handler can end a run whose reader has stalled; every byte written so far is
// accounted for in the unit by then.
bool wait_for_room(int fd, const sigset_t& wait_mask) {
  pollfd request{fd, POLLOUT, 0};
  return ::ppoll(&request, 1, nullptr, &wait_mask) >= 0 || errno == EINTR;
}

// Writes the pending records from where the last write stopped. Given `wait_mask`, it
// waits for a slow reader under that mask; without, it writes only what is taken at once.
// On failure the unit turns failed and errno tells why.
bool flush(Unit& unit, const sigset_t* wait_mask) {
  const std::size_t pending = unit.pending.load(std::memory_order_acquire);
  while (unit.flushed < pending) {
    const ssize_t n = retry_interrupted([&] {
      return system_calls().write(unit.fd, unit.stream->buffer.data() + unit.flushed,
                                  pending - unit.flushed);
    });
    if (n > 0) {
      unit.flushed += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN && wait_mask != nullptr && wait_for_room(unit.fd, *wait_mask)) {
      continue;
    }
    if (n == 0) {
      errno = EIO;  // no progress and no reason: do not spin
    }
    unit.failed = true;
    return false;
  }
  unit.offset += static_cast<off_t>(pending);
  unit.flushed = 0;
  unit.pending.store(0, std::memory_order_release);
  return true;
}

// The end of the last whole record in the file: a write that failed part way may have
// left a torn one after it. Every record ends in a line feed.
off_t whole_records_end(const Unit& unit) {
  std::size_t end = unit.flushed;
  while (end > 0 && unit.stream->buffer[end - 1] != '\n') {
    --end;
  }
  return unit.offset + static_cast<off_t>(end);
}

int truncate_after_whole_records(const Unit& unit) {
  return retry_interrupted(
      [&] { return system_calls().ftruncate(unit.fd, whole_records_end(unit)); });
}

// Linux releases the descriptor even when close reports EINTR, so that is no failure.
bool close_descriptor(int fd) { return system_calls().close(fd) == 0 || errno == EINTR; }

// Nothing here waits: a reader that is not reading may lose whole records, but what it
// has received stays a prefix of the output.
void disconnect_quietly(Unit& unit) {
  if (unit.writing) {
    if (!unit.failed) {
      flush(unit, nullptr);
    }
    if (unit.regular) {
      truncate_after_whole_records(unit);
    }
  }
  system_calls().close(unit.fd);
  release(unit);
}

[[noreturn]] void fatal(const char* step, std::string_view reason) {
  // Signals would close the units a second time; the abort below is the end either way.
  block_guarded_signals();
  Message message;
  message.text(step).text(": ").text(reason).text("\n");
  std::string_view name = statement.open_name;
  if (name.empty() && valid_unit(statement.unit) && unit_at(statement.unit).stream != nullptr) {
    const Unit& unit = unit_at(statement.unit);
    name = {unit.stream->name.data(), unit.name_length};
  }
  message.text("apparent state: unit ").number(statement.unit).text(" ");
  message.text("named ").text(name).text("\n");
  if (statement.inside_write) {
    message.text("last format: ").text(statement.format).text("\n");
  }
  message.text("lately writing ")
      .text(statement.sequential ? "sequential " : "direct ")
      .text(statement.formatted ? "formatted " : "unformatted ")
      .text("external IO\n");
  write_to_standard_error(message.view());
  close_all_units_quietly();
  abort_without_handler();
}

[[noreturn]] void fatal_system_error(const char* step, int error_number) {
  fatal(step, std::strerror(error_number));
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

int open_retrying(const char* path, int flags) {
  return retry_interrupted([&] { return system_calls().open(path, flags | O_CLOEXEC, 0666); });
}

// A FIFO opened for update would be its own reader and swallow the output, so it is
// opened for writing only, which waits for a reader as a shell's redirection does. A
// failing stat is left for the open to report.
bool names_a_fifo(const char* path) {
  struct stat status {};
  return retry_interrupted([&] { return system_calls().stat(path, &status); }) == 0 &&
         S_ISFIFO(status.st_mode);
}

// Closes the half-connected `fd` and reports the failure errno holds.
[[noreturn]] void fail_connect(int fd) {
  const int error_number = errno;
  system_calls().close(fd);
  fatal_system_error("open", error_number);
}

// Descriptors 0 to 2 belong to the standard streams even when they were closed at
// start: output there would mix with what is meant for them.
int above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = system_calls().fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    fail_connect(fd);
  }
  system_calls().close(fd);
  return moved;
}

// Disconnects in the main flow, reporting every failure.
void disconnect(Unit& unit) {
  const BlockedSignals blocked;
  if (unit.writing) {
    if (!flush(unit, &blocked.outside())) {
      fatal_system_error("write", errno);
    }
    if (unit.regular && truncate_after_whole_records(unit) != 0) {
      fatal("endfile", "truncation failed in endfile");
    }
  }
  release(unit);
  if (!close_descriptor(unit.fd)) {
    fatal_system_error("close", errno);
  }
}

// Makes room for the longest record the format allows; only whole records are pending
// here, so a flush never splits one.
[[gnu::cold]] [[gnu::noinline]] void flush_for_room(Unit& unit) {
  const BlockedSignals blocked;
  if (!flush(unit, &blocked.outside())) {
    fatal_system_error("write", errno);
  }
}

void start_record() {
  Unit& unit = *statement.target;
  const std::size_t longest =
      static_cast<std::size_t>(statement.layout.descriptors) * kRealFieldWidth + 1;
  if (unit.pending.load(std::memory_order_relaxed) + longest > unit.stream->buffer.size()) {
    flush_for_room(unit);
  }
  statement.cursor = unit.stream->buffer.data() + unit.pending.load(std::memory_order_relaxed);
  statement.fields_left = statement.layout.descriptors;
}

// Hands the record to the stream: publishing the new pending length is the hand-over.
void end_record() {
  Unit& unit = *statement.target;
  *statement.cursor++ = '\n';
  unit.pending.store(static_cast<std::size_t>(statement.cursor - unit.stream->buffer.data()),
                     std::memory_order_release);
}

}  // namespace

int f_open(const olist& request) {
  statement.unit = request.unit;
  statement.open_name = request.file_name;  // until the unit holds the name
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
  if (unit.connected) {
    disconnect(unit);
  }
  std::size_t slot = 0;
  while (slot < kMaxConnectedFiles && stream_in_use[slot]) {
    ++slot;
  }
  if (slot == kMaxConnectedFiles) {
    fatal("open", "too many files connected");
  }
  std::array<char, kMaxFileName + 1> path{};
  std::memcpy(path.data(), request.file_name.data(), request.file_name.size());

  // The opens run with the guarded signals let through: a FIFO's may wait for long.
  bool writable = true;
  bool writing = false;
  int fd = -1;
  if (names_a_fifo(path.data())) {
    fd = open_retrying(path.data(), O_WRONLY);
    writing = true;
  } else {
    fd = open_retrying(path.data(), O_RDWR);
    if (fd < 0) {
      fd = open_retrying(path.data(), O_RDONLY);
      writable = false;
    }
    if (fd < 0) {
      fd = open_retrying(path.data(), O_WRONLY | O_CREAT | O_TRUNC);
      writable = true;
      writing = true;
    }
  }
  if (fd < 0) {
    fatal_system_error("open", errno);
  }
  fd = above_standard_streams(fd);
  struct stat status {};
  if (retry_interrupted([&] { return system_calls().fstat(fd, &status); }) != 0) {
    fail_connect(fd);
  }
  // Writes to a pipe or terminal must not wait with the guarded signals blocked; the
  // flush waits for room in ppoll instead.
  const bool regular = S_ISREG(status.st_mode);
  if (!regular && system_calls().fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    fail_connect(fd);
  }

  const BlockedSignals blocked;
  unit.fd = fd;
  unit.writable = writable;
  unit.writing = writing;
  unit.regular = regular;
  unit.failed = false;
  unit.offset = 0;
  unit.flushed = 0;
  unit.pending.store(0, std::memory_order_relaxed);
  stream_in_use[slot] = true;
  unit.stream = &streams[slot];
  std::memcpy(unit.stream->name.data(), path.data(), request.file_name.size());
  unit.name_length = request.file_name.size();
  unit.connected = true;
  statement.open_name = {};
  return 0;
}

namespace {

// Starts the statement's first record on `unit`, which can take it, with `layout`.
int start_write(Unit& unit, const RecordLayout& layout) {
  statement.layout = layout;
  statement.target = &unit;
  unit.writing = true;
  start_record();
  return 0;
}

// A write statement whose unit cannot take it, or whose format is not the one parsed
// last: reports the first, parses and remembers the second. Out of line, so that the
// statements of a loop start with one test.
[[gnu::cold]] [[gnu::noinline]] int start_write_slowly(const cilist& request) {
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
  if (parsed_format.holds(request.format)) {
    return start_write(unit, parsed_format.layout);
  }
  const FormatParse parse = parse_format(request.format);
  if (parse.error != nullptr) {
    fatal("write start", parse.error);
  }
  parsed_format.remember(request.format, parse.layout);
  return start_write(unit, parse.layout);
}

}  // namespace

int s_wsfe(const cilist& request) {
  statement.unit = request.unit;
  statement.sequential = true;
  statement.formatted = true;
  statement.inside_write = true;
  statement.format = request.format;
  if (!valid_unit(request.unit) || !unit_at(request.unit).connected ||
      !unit_at(request.unit).writable || !parsed_format.holds(request.format)) [[unlikely]] {
    return start_write_slowly(request);
  }
  return start_write(unit_at(request.unit), parsed_format.layout);
}

int do_fio(int count, const void* address, int length) {
  if (!statement.inside_write || length != static_cast<int>(sizeof(float))) [[unlikely]] {
    fatal("write", statement.inside_write ? "item is not a single-precision real"
                                          : "no write statement under way");
  }
  const auto* bytes = static_cast<const unsigned char*>(address);
  for (int i = 0; i < count; ++i) {
    if (statement.fields_left == 0) {
      end_record();  // the format is used up: its list starts again on a new record
      start_record();
    }
    float value = 0;
    std::memcpy(&value, bytes + static_cast<std::size_t>(i) * sizeof(float), sizeof(float));
    write_real_field(value, statement.cursor);
    statement.cursor += kRealFieldWidth;
    --statement.fields_left;
  }
  return 0;
}

int e_wsfe() {
  if (!statement.inside_write) {
    fatal("write end", "no write statement under way");
  }
  end_record();
  statement.inside_write = false;
  return 0;
}

int f_clos(const cllist& request) {
  statement.unit = request.unit;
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
  if (exit_close_done) {
    return;
  }
  exit_close_done = true;
  for (int number = 0; number < kUnitCount; ++number) {
    if (unit_at(number).connected) {
      statement.unit = number;
      disconnect(unit_at(number));
    }
  }
}

void close_all_units_quietly() {
  for (Unit& unit : units) {
    if (unit.connected) {
      disconnect_quietly(unit);
    }
  }
}

}  // namespace varnel
