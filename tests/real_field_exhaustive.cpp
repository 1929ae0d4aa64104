// Compares the field encoder with the printf-based reference on every float, on
// every core it may use; given a stride, on every stride-th bit pattern only. Prints progress, the
// count checked and wrong, the first mismatches, the time.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "real_field.h"
#include "real_field_oracle.h"

namespace {

// One past the largest 32-bit pattern, so the counters and loop bounds that reach it are 64 bits
// wide.
constexpr std::uint64_t kPatterns = std::uint64_t{1} << 32;
constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
constexpr int kMismatchesShown = 10;

// Set in main before the first worker starts and only read afterwards, so it needs no lock.
std::uint64_t stride = 1;
std::atomic<std::uint64_t> next_chunk{0};
std::atomic<std::uint64_t> checked{0};
std::atomic<std::uint64_t> wrong{0};
std::atomic<std::uint64_t> chunks_done{0};
// Guards mismatches while the workers run; main reads the list without it, after joining them.
std::mutex mismatch_lock;
std::vector<std::string> mismatches;

// Each worker claims the next unclaimed chunk with one atomic add until the claims pass the end.
// Late claims push next_chunk beyond kPatterns, which the 64-bit counter has room for.
void check_chunks() {
  for (;;) {
    const std::uint64_t start = next_chunk.fetch_add(kChunk);
    if (start >= kPatterns) {
      return;
    }
    std::uint64_t local_checked = 0;
    std::uint64_t local_wrong = 0;
    // Starts at the first multiple of stride inside the chunk, so the chunk borders do not disturb
    // the sequence: with stride 3, the chunk at 1048576 starts at 1048578. A stride wider than a
    // chunk leaves some chunks empty, and they still count as done.
    for (std::uint64_t bits = (start + stride - 1) / stride * stride; bits < start + kChunk;
         bits += stride) {
      const auto pattern = static_cast<std::uint32_t>(bits);
      ++local_checked;
      const auto value = std::bit_cast<float>(pattern);
      const varnel::RealField field = varnel::encode_real_field(value);
      const std::string encoded(field.data(), field.size());
      const std::string reference = varnel::testing::oracle_field(value);
      if (encoded != reference) {
        ++local_wrong;
        const std::lock_guard<std::mutex> hold(mismatch_lock);
        if (mismatches.size() < kMismatchesShown) {
          char line[128];
          std::snprintf(line, sizeof line, R"(0x%08X: "%s", reference "%s")", pattern,
                        encoded.c_str(), reference.c_str());
          mismatches.emplace_back(line);
        }
      }
    }
    // The totals go up before chunks_done, so once main sees the last chunk done, both counts are
    // complete.
    checked += local_checked;
    wrong += local_wrong;
    ++chunks_done;
  }
}

// One thread per core the process may run on (taskset, a container's share), not per core
// of the machine.
unsigned usable_cores() {
#ifdef CPU_COUNT
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#endif
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    stride = std::max<std::uint64_t>(1, std::strtoull(argv[1], nullptr, 10));
  }
  const unsigned threads = usable_cores();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back(check_chunks);
  }
  const std::uint64_t total_chunks = kPatterns / kChunk;
  unsigned ticks = 0;
  while (chunks_done.load() < total_chunks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (++ticks % 100 != 0 && chunks_done.load() < total_chunks) {
      continue;  // a line every ten seconds, and one at the end
    }
    std::printf("%5.1f%% checked, %llu wrong so far\n",
                100.0 * static_cast<double>(chunks_done.load()) / static_cast<double>(total_chunks),
                static_cast<unsigned long long>(wrong.load()));
    std::fflush(stdout);
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("checked %llu patterns on %u threads in %.1f s: %llu wrong\n",
              static_cast<unsigned long long>(checked.load()), threads, seconds,
              static_cast<unsigned long long>(wrong.load()));
  for (const std::string& line : mismatches) {
    std::printf("  %s\n", line.c_str());
  }
  // A stride checks its share of the patterns, infinities and NaNs among them.
  const bool all_checked = stride > 1 ? checked.load() > 0 : checked.load() == kPatterns;
  return wrong.load() == 0 && all_checked ? 0 : 1;
}
