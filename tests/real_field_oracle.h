// An independent reference for the G15.6 field, built on the C library's exact printf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::testing {

// The field for `value` as the format rules state it, with the band chosen by comparing
// the widened double against 0.1 and the powers of ten, and the digits from printf; the
// infinities and NaNs as their words.
std::string oracle_field(float value);

// Bit patterns worth checking in every run: a stride through all patterns, each band
// edge and power of ten with eight neighbours on each side, the values whose rounding
// carries into a new digit, with their neighbours, and the infinities and NaNs.
std::vector<std::uint32_t> sample_patterns();

}  // namespace varnel::testing
