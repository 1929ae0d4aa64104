#include "real_field.h"

#include <bit>
#include <cmath>

namespace varnel {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint32_t kSixDigitFloor = 100000;
constexpr std::uint32_t kSevenDigitFloor = 1000000;

// 5^n by squaring; n <= 55 keeps the result below 2^128.
u128 power_of_five(int n) {
  u128 result = 1;
  u128 base = 5;
  for (auto bits = static_cast<unsigned>(n); bits != 0; bits >>= 1) {
    if ((bits & 1U) != 0) {
      result *= base;
    }
    base *= base;
  }
  return result;
}

// floor(e * log10(2)) for |e| < 1650; 78913 / 2^18 is log10(2) to 22 bits.
int floor_log10_of_power_of_two(int e) {
  return (e * 78913) >> 18;  // NOLINT(hicpp-signed-bitwise): arithmetic shift is floor
}

// The exact value m * 2^e2 * 10^scale as an integer part and a rounding verdict.
struct Scaled {
  u128 floor;
  bool round_up;  // the fraction is above one half, or exactly one half with an odd floor
};

// Every float m * 2^e2 scaled by 10^scale into [10^5, 10^7) has a numerator below
// 2^127: m * 5^scale is at most about 2^20 * 2^107, and for negative scales m * 2^71 over
// 5^33 is the largest case. So one 128-bit quotient is always exact.
Scaled scale_exactly(std::uint32_t m, int e2, int scale) {
  u128 numerator = m;
  u128 denominator = 1;
  int binary_shift = e2 + scale;
  if (scale >= 0) {
    numerator *= power_of_five(scale);
  } else {
    denominator = power_of_five(-scale);
  }
  if (binary_shift >= 0) {
    numerator <<= binary_shift;
  } else if (denominator == 1) {
    // A power-of-two denominator: shifts decide both the floor and the rounding.
    const int drop = -binary_shift;
    const u128 remainder = numerator & ((u128{1} << drop) - 1);
    const u128 half = u128{1} << (drop - 1);
    const u128 floor = numerator >> drop;
    const bool odd = (floor & 1U) != 0;
    return {floor, remainder > half || (remainder == half && odd)};
  } else {
    denominator <<= -binary_shift;
  }
  const u128 floor = numerator / denominator;
  const u128 twice_remainder = (numerator - floor * denominator) * 2;
  const bool odd = (floor & 1U) != 0;
  return {floor, twice_remainder > denominator || (twice_remainder == denominator && odd)};
}

// Writes `count` decimal digits of `value` ending just before `end`; returns the new start.
char* write_digits_backwards(char* end, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

RealField fixed_form(bool negative, std::uint32_t digits, int decimals) {
  RealField field;
  field.fill(' ');
  std::uint32_t integer_part = digits;
  std::uint32_t fraction = 0;
  std::uint32_t scale = 1;
  for (int i = 0; i < decimals; ++i) {
    scale *= 10;
  }
  fraction = digits % scale;
  integer_part = digits / scale;

  char* cursor = write_digits_backwards(field.data() + 11, fraction, decimals);
  *--cursor = '.';
  do {
    *--cursor = static_cast<char>('0' + integer_part % 10);
    integer_part /= 10;
  } while (integer_part != 0);
  if (negative) {
    *--cursor = '-';
  }
  return field;
}

RealField exponent_form(bool negative, std::uint32_t digits, int exponent) {
  RealField field;
  field.fill(' ');
  if (negative) {
    field[2] = '-';
  }
  field[3] = '0';
  field[4] = '.';
  write_digits_backwards(field.data() + 11, digits, 6);
  field[11] = 'E';
  field[12] = exponent < 0 ? '-' : '+';
  const auto magnitude = static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent);
  write_digits_backwards(field.data() + 15, magnitude, 2);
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
