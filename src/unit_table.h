// The table of I/O units and the stream storage lent to the connected ones.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace varnel {

inline constexpr int kUnitCount = 100;
inline constexpr std::size_t kMaxFileName = 4095;
// Large enough that the whole table leaves in one write at disconnect.
inline constexpr std::size_t kStreamBufferSize = 16384;
inline constexpr std::size_t kMaxConnectedFiles = 8;

// The storage of a connected file: its name, with room for a terminator, and its buffer.
struct Stream {
  std::array<char, kMaxFileName + 1> name{};
  std::array<char, kStreamBufferSize> buffer{};
};

// All members start as zero, so the table lives in zero-filled storage. `stream` and the
// name are lent before the unit connects.
struct Unit {
  bool connected{};
  bool writable{};
  bool regular{};        // only a regular file has a length to cut
  bool cuts_at_close{};  // written, or opened for writing only: disconnect flushes and cuts
  bool failed{};         // a write failed: nothing more is written (sticky)
  int fd{};
  off_t offset{};         // where the buffer's first byte goes in the file
  std::size_t pending{};  // bytes of whole records in the buffer
  // Bytes of the pending records already written. A flush resumes here, so no byte
  // reaches the file twice, whoever flushes next.
  std::size_t flushed{};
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

// Calls `visit` for every connected unit, in the order of their numbers.
template <typename Visit>
void for_each_connected_unit(Visit visit) {
  if (!any_unit_connected()) {
    return;
  }
  for (int number = 0; number < kUnitCount; ++number) {
    if (unit_at(number).connected) {
      visit(number, unit_at(number));
    }
  }
}

}  // namespace varnel
