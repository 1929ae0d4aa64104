#include "real_field.h"

#include <bit>
#include <cmath>

namespace varnel {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint32_t kSixDigitFloor = 100000;
constexpr std::uint32_t kSevenDigitFloor = 1000000;

// 5^n by squaring. The caller keeps the result in range: n <= 27 for 64 bits, n <= 55 for
// 128 bits.
template <typename Unsigned>
Unsigned power_of_five(int n) {
  Unsigned result = 1;
  Unsigned base = 5;
  for (auto bits = static_cast<unsigned>(n); bits != 0; bits >>= 1) {
    if ((bits & 1U) != 0) {
      result *= base;
    }
    base *= base;
  }
  return result;
}

// floor(e * log10(2)) for |e| < 1650: 78913 / 2^18 is log10(2) to 22 bits, and C++20's
// >> of a negative value rounds down.
int floor_log10_of_power_of_two(int e) { return (e * 78913) >> 18; }

// The exact value m * 2^e2 * 10^scale as an integer part and a rounding verdict.
struct Scaled {
  std::uint64_t floor;
  bool round_up;  // the fraction is above one half, or exactly one half with an odd floor
};

template <typename Unsigned>
Scaled split_at_binary_point(Unsigned numerator, int drop) {
  const Unsigned remainder = numerator & ((Unsigned{1} << drop) - 1);
  const Unsigned half = Unsigned{1} << (drop - 1);
  const auto floor = static_cast<std::uint64_t>(numerator >> drop);
  const bool odd = (floor & 1U) != 0;
  return {floor, remainder > half || (remainder == half && odd)};
}

// Every float m * 2^e2 scaled by 10^scale into [10^5, 10^7) has a numerator below
// 2^127: m * 5^scale is at most about 2^20 * 2^107, and for negative scales m * 2^71 over
// 5^33 is the largest case. So one 128-bit quotient is always exact.
Scaled scale_exactly(std::uint32_t m, int e2, int scale) {
  const int binary_shift = e2 + scale;
  // Magnitudes from about 10^-12 to 10^6 (all that the table holds) need 64 bits only:
  // m * 5^17 < 2^24 * 2^40.
  if (scale >= 0 && scale <= 17 && binary_shift < 0 && binary_shift > -64) {
    return split_at_binary_point(m * power_of_five<std::uint64_t>(scale), -binary_shift);
  }
  u128 numerator = m;
  u128 denominator = 1;
  if (scale >= 0) {
    numerator *= power_of_five<u128>(scale);
  } else {
    denominator = power_of_five<u128>(-scale);
  }
  if (binary_shift >= 0) {
    numerator <<= binary_shift;
  } else if (denominator == 1) {
    return split_at_binary_point(numerator, -binary_shift);
  } else {
    denominator <<= -binary_shift;
  }
  const u128 floor = numerator / denominator;
  const u128 twice_remainder = (numerator - floor * denominator) * 2;
  const bool odd = (floor & 1U) != 0;
  return {static_cast<std::uint64_t>(floor),
          twice_remainder > denominator || (twice_remainder == denominator && odd)};
}

// The seven decimal digits of `value` < 10^7, with leading zeros.
std::array<char, 7> seven_digits(std::uint32_t value) {
  std::array<char, 7> digits{};
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
    *digit = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return digits;
}

// digits in [10^5, 10^6] with `decimals` of them after the point, right-justified in 11
// characters and followed by 4 blanks.
RealField fixed_form(bool negative, std::uint32_t digits, int decimals) {
  RealField field;
  field.fill(' ');
  const std::array<char, 7> text = seven_digits(digits);
  const auto fraction_start = static_cast<std::size_t>(7 - decimals);
  std::size_t cursor = 11 - static_cast<std::size_t>(decimals);
  for (std::size_t i = fraction_start; i < 7; ++i) {
    field[cursor++] = text[i];
  }
  cursor = 10 - static_cast<std::size_t>(decimals);
  field[cursor] = '.';
  // The integer digits without leading zeros, but always at least one.
  std::size_t first = 0;
  while (first + 1 < fraction_start && text[first] == '0') {
    ++first;
  }
  for (std::size_t i = fraction_start; i > first; --i) {
    field[--cursor] = text[i - 1];
  }
  if (negative) {
    field[--cursor] = '-';
  }
  return field;
}

// 0.dddddd E+ee, right-justified in 15 characters.
RealField exponent_form(bool negative, std::uint32_t digits, int exponent) {
  RealField field;
  field.fill(' ');
  if (negative) {
    field[2] = '-';
  }
  field[3] = '0';
  field[4] = '.';
  const std::array<char, 7> text = seven_digits(digits);
  for (std::size_t i = 1; i < 7; ++i) {
    field[4 + i] = text[i];
  }
  field[11] = 'E';
  field[12] = exponent < 0 ? '-' : '+';
  const auto magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  field[13] = static_cast<char>('0' + magnitude / 10);
  field[14] = static_cast<char>('0' + magnitude % 10);
  return field;
}

}  // namespace

SixDigits round_to_six_digits(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto biased_exponent = static_cast<int>((bits >> 23) & 0xFFU);
  std::uint32_t m = bits & 0x7FFFFFU;
  int e2 = -149;
  if (biased_exponent != 0) {
    m |= 0x800000U;
    e2 = biased_exponent - 150;
  }
  // 2^(top bit) <= |value| < 2^(top bit + 1) gives the decimal exponent or one below it.
  const int top_bit = e2 + 31 - std::countl_zero(m);
  int exponent = floor_log10_of_power_of_two(top_bit);
  Scaled scaled = scale_exactly(m, e2, 5 - exponent);
  if (scaled.floor >= kSevenDigitFloor) {
    ++exponent;
    scaled = scale_exactly(m, e2, 5 - exponent);
  }
  const auto digits = static_cast<std::uint32_t>(scaled.floor) + (scaled.round_up ? 1U : 0U);
  return {digits, exponent};
}

RealField encode_real_field(float value) {
  const bool negative = std::signbit(value);
  if (value == 0.0F) {
    return fixed_form(false, 0, 5);
  }
  const SixDigits rounded = round_to_six_digits(value);
  // The form follows the unrounded magnitude; a carry only lengthens the text.
  if (rounded.exponent >= -1 && rounded.exponent <= 5) {
    return fixed_form(negative, rounded.digits, 5 - rounded.exponent);
  }
  if (rounded.digits == kSevenDigitFloor) {
    return exponent_form(negative, kSixDigitFloor, rounded.exponent + 2);
  }
  return exponent_form(negative, rounded.digits, rounded.exponent + 1);
}

}  // namespace varnel
