// Throughput of the field encoder against std::to_chars with the same precision (six
// significant digits), on the program's own 804 values and on random finite floats.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <vector>

#include "curves.h"
#include "real_field.h"

namespace {

// The 804 values in the order the program writes them, x before y and all of curve A before curve
// B. They are built on the first call; that call is an argument of encode_all or to_chars_all, so
// it ends before the timed loop starts.
const std::vector<float>& program_values() {
  static const std::vector<float> values = [] {
    std::vector<float> all;
    for (int i = varnel::kFirstIndex; i <= varnel::kLastIndex; ++i) {
      const varnel::SampleRecord a = varnel::sample_curve_a(i);
      all.insert(all.end(), {a.x, a.y});
    }
    for (int i = varnel::kFirstIndex; i <= varnel::kLastIndex; ++i) {
      const varnel::SampleRecord b = varnel::sample_curve_b(i);
      all.insert(all.end(), {b.x, b.y});
    }
    return all;
  }();
  return values;
}

const std::vector<float>& random_values() {
  static const std::vector<float> values = [] {
    std::mt19937 generator(20261218);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same set each run
    // Default bounds span all 32-bit patterns, so signs and exponents are spread evenly and zeros
    // and subnormals can occur.
    std::uniform_int_distribution<std::uint32_t> bits;
    std::vector<float> all;
    while (all.size() < 100000) {
      const std::uint32_t pattern = bits(generator);
      // An exponent field of all ones means infinity or NaN: 0x7F800000 and 0xFF800000 both give
      // 0xFF here and are skipped. The loop draws until 100000 finite values are kept.
      if (((pattern >> 23) & 0xFFU) != 0xFFU) {
        all.push_back(std::bit_cast<float>(pattern));
      }
    }
    return all;
  }();
  return values;
}

void encode_all(benchmark::State& state, const std::vector<float>& values) {
  char field[varnel::kRealFieldWidth];
  for (auto _ : state) {
    for (const float value : values) {
      varnel::write_real_field(value, field);
      // Without this the compiler could drop the encoding, as nothing reads the field.
      benchmark::DoNotOptimize(field);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void to_chars_all(benchmark::State& state, const std::vector<float>& values) {
  // Ample for six significant digits: "-1.17549e-38" takes 12 characters, so the unchecked error
  // code stays clear.
  char text[64];
  for (auto _ : state) {
    for (const float value : values) {
      char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6).ptr;
      benchmark::DoNotOptimize(end);
      benchmark::DoNotOptimize(text);
    }
  }
  // Counts floats, not passes, so the rates for 804 and 100000 values compare directly.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void encoder_program_values(benchmark::State& state) { encode_all(state, program_values()); }
void to_chars_program_values(benchmark::State& state) { to_chars_all(state, program_values()); }
void encoder_random_values(benchmark::State& state) { encode_all(state, random_values()); }
void to_chars_random_values(benchmark::State& state) { to_chars_all(state, random_values()); }

BENCHMARK(encoder_program_values);
BENCHMARK(to_chars_program_values);
BENCHMARK(encoder_random_values);
BENCHMARK(to_chars_random_values);

}  // namespace

BENCHMARK_MAIN();
