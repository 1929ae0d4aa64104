// Encoding of a single-precision value as one 15-character G15.6 field.
#pragma once

#include <array>
#include <cstdint>

namespace varnel {

inline constexpr int kRealFieldWidth = 15;
using RealField = std::array<char, kRealFieldWidth>;

// A positive value rounded to six significant digits: value ~= digits * 10^(exponent - 5).
// `exponent` is floor(log10) of the exact, unrounded value, so `digits` lies in
// [100000, 1000000]; 1000000 means the rounding carried into a new digit.
struct SixDigits {
  std::uint32_t digits;
  int exponent;
};

// Correctly rounds the magnitude of a finite, non-zero `value` to six significant
// digits, ties to even. The caller guarantees that `value` is finite and not zero.
SixDigits round_to_six_digits(float value);

// Returns the G15.6 field for any finite `value`: the fixed form for 0.1 <= |v| < 10^6
// and for zero, the exponent form otherwise, each correctly rounded with ties to even.
RealField encode_real_field(float value);

// Writes the same field into the kRealFieldWidth characters at `field`.
void write_real_field(float value, char* field);

}  // namespace varnel
