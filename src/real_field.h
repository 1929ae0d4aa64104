// Encoding of a single-precision value as one 15-character G15.6 field.
#pragma once

#include <array>

namespace varnel {

inline constexpr int kRealFieldWidth = 15;
using RealField = std::array<char, kRealFieldWidth>;

// Returns the G15.6 field for `value`: the fixed form for 0.1 <= |v| < 10^6 and for zero,
// the exponent form otherwise, each correctly rounded with ties to even; "Infinity",
// "-Infinity" or "NaN" (whatever its sign), right-justified, for the non-finite values.
RealField encode_real_field(float value);

// Writes the same field into the kRealFieldWidth characters at `field`.
void write_real_field(float value, char* field);

}  // namespace varnel
