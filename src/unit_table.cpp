#include "unit_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace varnel {
namespace {

// Few files are open at once, so streams are lent to units as they connect: the unit
// table stays a few pages, and only the streams in use are ever touched.
std::array<Stream, kMaxConnectedFiles> streams;
std::array<bool, kMaxConnectedFiles> stream_in_use{};
std::array<int, kMaxConnectedFiles> stream_holder{};  // the unit a stream in use is lent to

std::array<Unit, kUnitCount> units;

}  // namespace

bool valid_unit(int number) { return number >= 0 && number < kUnitCount; }

Unit& unit_at(int number) { return units[static_cast<std::size_t>(number)]; }

bool any_unit_connected() {
  return std::ranges::any_of(stream_in_use, [](bool in_use) { return in_use; });
}

Stream* lend_stream(Unit& unit, std::string_view name) {
  std::size_t slot = 0;
  while (slot < kMaxConnectedFiles && stream_in_use[slot]) {
    ++slot;
  }
  if (slot == kMaxConnectedFiles) {
    return nullptr;
  }
  Stream& stream = streams[slot];
  std::memcpy(stream.name.data(), name.data(), name.size());
  stream.name[name.size()] = '\0';
  // The holder first, and kept before by the fence: a handler that finds the stream in
  // use finds its unit too.
  stream_holder[slot] = static_cast<int>(&unit - units.data());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  stream_in_use[slot] = true;
  unit.stream = &stream;
  unit.name_length = name.size();
  return &stream;
}

std::size_t stream_holders(std::array<int, kMaxConnectedFiles>& numbers) {
  std::size_t count = 0;
  for (std::size_t slot = 0; slot < kMaxConnectedFiles; ++slot) {
    if (!stream_in_use[slot]) {
      continue;
    }
    // In order as they go in: there are at most a few.
    std::size_t at = count++;
    for (; at > 0 && numbers[at - 1] > stream_holder[slot]; --at) {
      numbers[at] = numbers[at - 1];
    }
    numbers[at] = stream_holder[slot];
  }
  return count;
}

void release(Unit& unit) {
  unit.connected = false;
  stream_in_use[static_cast<std::size_t>(unit.stream - streams.data())] = false;
}

}  // namespace varnel
