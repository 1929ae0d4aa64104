/*
 * Builds the expected 15-character field for a float and picks the bit patterns worth comparing.
 * oracle_field settles NaNs, infinities and zeros first, then chooses fixed or exponent form by
 * magnitude and takes the rounded digits from printf. The sign joins the digits before padding, so
 * it stands right beside them. sample_patterns combines an even stride with windows around chosen
 * centres, and the two share no state.
 */
#include "real_field_oracle.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace varnel::testing {
namespace {

// Text must not be longer than width, or the unsigned subtraction wraps to a huge count.
std::string right_justified(const std::string& text, std::size_t width) {
  return std::string(width - text.size(), ' ') + text;
}

void add_with_neighbours(std::vector<std::uint32_t>& patterns, float center) {
  const auto bits = std::bit_cast<std::uint32_t>(std::fabs(center));
  for (std::uint32_t offset = 0; offset <= 16; ++offset) {
    // For a centre below 8 the subtraction wraps to a huge value, which the test for the largest
    // finite pattern drops: bits 1 leaves 0 to 9.
    const std::uint32_t candidate = bits - 8 + offset;
    if (candidate <= 0x7F7FFFFFU) {
      patterns.push_back(candidate);
      patterns.push_back(candidate | 0x80000000U);
    }
  }
}

}  // namespace

std::string oracle_field(float value) {
  const double magnitude = std::fabs(static_cast<double>(value));
  const char* sign = std::signbit(value) ? "-" : "";
  char text[64];
  if (std::isnan(value)) {
    return right_justified("NaN", 15);
  }
  if (std::isinf(value)) {
    return right_justified(std::string(sign) + "Infinity", 15);
  }
  if (magnitude == 0.0) {
    return "    0.00000    ";
  }
  if (magnitude >= 0.1 && magnitude < 1e6) {
    // The band is fixed before rounding: 5 passes the bounds 1 and then stops at 10, leaving five
    // decimals, "5.00000". The float just below 10 gets five as well and rounds to "10.00000", one
    // character longer.
    int decimals = 6;
    double bound = 1.0;  // the powers of ten are exact doubles
    while (magnitude >= bound) {
      bound *= 10.0;
      --decimals;
    }
    // With no decimals printf leaves out the point, so it is added: "100000.".
    std::snprintf(text, sizeof text, "%s%.*f%s", sign, decimals, magnitude,
                  decimals == 0 ? "." : "");
    return right_justified(text, 11) + "    ";
  }
  // "d.ddddde+XX": six significant digits, the carry already applied.
  std::snprintf(text, sizeof text, "%.5e", magnitude);
  const std::string printed = text;
  // Offset 8 skips "d.ddddde". The field's digits start after the point, so the exponent is one
  // higher: 1234565 prints as "1.23456e+06" and becomes "0.123456E+07".
  const int exponent = static_cast<int>(std::strtol(printed.c_str() + 8, nullptr, 10)) + 1;
  std::snprintf(text, sizeof text, "%s0.%c%sE%c%02d", sign, printed[0],
                printed.substr(2, 5).c_str(), exponent < 0 ? '-' : '+', std::abs(exponent));
  return right_justified(text, 15);
}

std::vector<std::uint32_t> sample_patterns() {
  std::vector<std::uint32_t> patterns;
  // A 32-bit counter could never exceed the bound and would loop forever. This stride gives 65552
  // patterns.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFU; bits += 65521) {  // a prime stride
    patterns.push_back(static_cast<std::uint32_t>(bits));
  }
  // The infinities and the ends of the NaNs' payloads.
  for (const std::uint32_t bits :
       {0x7F800000U, 0x7F800001U, 0x7FBFFFFFU, 0x7FC00000U, 0x7FFFFFFFU}) {
    patterns.push_back(bits);
    patterns.push_back(bits | 0x80000000U);
  }
  for (int power = -45; power <= 38; ++power) {
    add_with_neighbours(patterns, static_cast<float>(std::pow(10.0, power)));
    // 999999.5 units of the sixth digit: just below it stays, just above it carries.
    add_with_neighbours(patterns, static_cast<float>(999999.5 * std::pow(10.0, power - 6)));
    add_with_neighbours(patterns, static_cast<float>(99999.95 * std::pow(10.0, power - 6)));
  }
  add_with_neighbours(patterns, 0.1F);
  add_with_neighbours(patterns, std::bit_cast<float>(0x00000008U));  // the smallest values
  add_with_neighbours(patterns, std::bit_cast<float>(0x00800000U));  // the subnormal edge
  // Eight below the largest finite pattern, so the window ends exactly on it.
  add_with_neighbours(patterns, std::bit_cast<float>(0x7F7FFFF7U));  // the largest values
  return patterns;
}

}  // namespace varnel::testing
