// The table of I/O units and the stream storage lent to the connected ones.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace varnel {

inline constexpr int kUnitCount = 100;
inline constexpr std::size_t kMaxFileName = 4095;
// Large enough that the whole table (12,462 bytes) leaves in one write at disconnect,
// and little more: the name follows the buffer, a few hundred bytes past the table's end,
// so that a short name usually shares a page the run touches anyway.
inline constexpr std::size_t kStreamBufferSize = 12800;
inline constexpr std::size_t kMaxConnectedFiles = 8;

// The storage of a connected file: its buffer, then its name with room for a terminator.
struct Stream {
  std::array<char, kStreamBufferSize> buffer{};
  std::array<char, kMaxFileName + 1> name{};
};

// The records of a connected unit, kept here alone. Whole records wait in the stream's
// buffer from its start; a flush writes them from where the last write stopped, so no
// byte reaches the file twice, whoever flushes next; once all are written the buffer
// starts again. All members start as zero.
class Records {
 public:
  // Starts with no record, at the file's start, in `buffer`.
  void start(std::array<char, kStreamBufferSize>& buffer) {
    buffer_ = buffer.data();
    offset_ = 0;
    pending_ = 0;
    flushed_ = 0;
  }

  // The room after the pending records, and where the next one goes.
  [[nodiscard]] std::size_t room() const { return kStreamBufferSize - pending_; }
  [[nodiscard]] char* next() const { return buffer_ + pending_; }

  // The record built at next(), which ends just before `end`, becomes pending.
  void hand_over(const char* end) { pending_ = static_cast<std::size_t>(end - buffer_); }

  // The pending bytes not yet written, and where in the file the first of them goes.
  [[nodiscard]] const char* unwritten() const { return buffer_ + flushed_; }
  [[nodiscard]] std::size_t unwritten_size() const { return pending_ - flushed_; }
  [[nodiscard]] off_t unwritten_offset() const { return offset_ + static_cast<off_t>(flushed_); }

  // `count` more of them reached the file; once all have, the buffer starts again.
  void written(std::size_t count) {
    flushed_ += count;
    if (flushed_ == pending_) {
      offset_ += static_cast<off_t>(pending_);
      pending_ = 0;
      flushed_ = 0;
    }
  }

  // Where the last whole record that reached the file ends: a write that stopped part
  // way may have left a torn one after it.
  [[nodiscard]] off_t whole_records_end() const {
    std::size_t end = flushed_;
    while (end > 0 && buffer_[end - 1] != '\n') {
      --end;
    }
    return offset_ + static_cast<off_t>(end);
  }

 private:
  char* buffer_{};
  off_t offset_{};         // where the buffer's first byte goes in the file
  std::size_t pending_{};  // bytes of whole records in the buffer
  std::size_t flushed_{};  // bytes of the pending records already written
};

// All members start as zero, so the table lives in zero-filled storage. `stream` and the
// name are lent before the unit connects.
struct Unit {
  bool connected{};
  bool writable{};
  bool regular{};  // only a regular file has a length to cut
  // Written, or opened for writing only: its close flushes it and cuts a regular file,
  // and until then a quiet signal waits.
  bool has_output{};
  bool failed{};  // a write failed: nothing more is written (sticky)
  int fd{};
  Records records;
  std::size_t name_length{};
  Stream* stream{};  // lent while connected; its name outlasts a failed close

  [[nodiscard]] std::string_view name() const {
    return stream == nullptr ? std::string_view{}
                             : std::string_view{stream->name.data(), name_length};
  }
};

// Whether `number` names a unit of the table.
bool valid_unit(int number);

// The unit `number`, which must be valid.
Unit& unit_at(int number);

// Lends a free stream to `unit`, holding `name` (at most kMaxFileName characters) with a
// terminator; null when every stream is in use.
Stream* lend_stream(Unit& unit, std::string_view name);

// Marks `unit` closed and gives its stream back; the name stays readable until the
// stream is lent again.
void release(Unit& unit);

// Whether any unit is connected: each connected unit holds a stream.
bool any_unit_connected();

// Puts the numbers of the units that hold a stream into `numbers`, in ascending order,
// and returns how many there are. Safe in a signal handler.
std::size_t stream_holders(std::array<int, kMaxConnectedFiles>& numbers);

// Calls `visit` for every connected unit, in the order of their numbers. Only the units
// that hold a stream are looked at, so the rest of the table is never touched.
template <typename Visit>
void for_each_connected_unit(Visit visit) {
  std::array<int, kMaxConnectedFiles> numbers{};
  const std::size_t count = stream_holders(numbers);
  for (std::size_t i = 0; i < count; ++i) {
    if (unit_at(numbers[i]).connected) {
      visit(numbers[i], unit_at(numbers[i]));
    }
  }
}

}  // namespace varnel
