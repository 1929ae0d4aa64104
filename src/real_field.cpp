#include "real_field.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace varnel {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint32_t kSixDigitFloor = 100000;
constexpr std::uint32_t kSevenDigitFloor = 1000000;

// 5^n by squaring. The caller keeps the result in range: n <= 55 for 128 bits.
constexpr u128 power_of_five(int n) {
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

// 5^0 to 5^17, worked out by the compiler: the factors of the 64-bit path below.
constexpr int kMaxShortScale = 17;
constexpr auto kShortPowersOfFive = [] {
  std::array<std::uint64_t, kMaxShortScale + 1> powers{};
  for (int n = 0; n <= kMaxShortScale; ++n) {
    powers[static_cast<std::size_t>(n)] = static_cast<std::uint64_t>(power_of_five(n));
  }
  return powers;
}();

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

// m * 2^e2 * 10^scale exactly, for any float and any scale that brings it into
// [10^5, 10^7). The numerator stays below 2^127: m * 5^scale is at most about
// 2^20 * 2^107, and for negative scales m * 2^71 over 5^33 is the largest case. So one
// 128-bit quotient is always exact. Kept out of line: the common magnitudes take the
// 64-bit path in round_to_six_digits.
[[gnu::noinline]] Scaled scale_exactly(std::uint32_t m, int e2, int scale) {
  const int binary_shift = e2 + scale;
  u128 numerator = m;
  u128 denominator = 1;
  if (scale >= 0) {
    numerator *= power_of_five(scale);
  } else {
    denominator = power_of_five(-scale);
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

// Lays out `digits` (at most 10^6) with `decimals` (0 to 6) of them after the point, the
// point ending at character 11: "   -12.3456    ". Seven digit places are filled, the
// first of them zero unless the rounding carried. Characters 11 to 14 are left blank.
//
// digits / 10^6 is held in 48-bit fixed point, one digit above the point; each step
// multiplies the fraction by ten and takes the digit that rises above the point. The
// reciprocal is rounded up, and its error (below 10^7 / 2^48) stays short of moving any
// of the seven digits.
void fixed_form(char* field, bool negative, std::uint32_t digits, int decimals) {
  constexpr int kPoint = 48;
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << kPoint) - 1;
  constexpr std::uint64_t kMillionth = (std::uint64_t{1} << kPoint) / 1000000 + 1;
  std::memset(field, ' ', kRealFieldWidth);
  const auto integer_digits = static_cast<std::size_t>(7 - decimals);
  std::uint64_t fixed = digits * kMillionth;
  field[3] = static_cast<char>('0' + (fixed >> kPoint));
  for (std::size_t i = 1; i < 7; ++i) {
    fixed = (fixed & kFraction) * 10;
    field[3 + i + (i >= integer_digits ? 1 : 0)] = static_cast<char>('0' + (fixed >> kPoint));
  }
  field[3 + integer_digits] = '.';
  // Only the first place can hold a leading zero; a lone integer digit keeps it.
  std::size_t first = 3;
  if (field[3] == '0' && integer_digits > 1) {
    field[3] = ' ';
    first = 4;
  }
  if (negative) {
    field[first - 1] = '-';
  }
}

// 0.dddddd E+ee: the six-decimal fixed layout of digits < 10^6, then the exponent in
// place of the trailing blanks.
void exponent_form(char* field, bool negative, std::uint32_t digits, int exponent) {
  fixed_form(field, negative, digits, 6);
  field[11] = 'E';
  field[12] = exponent < 0 ? '-' : '+';
  const auto magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  field[13] = static_cast<char>('0' + magnitude / 10);
  field[14] = static_cast<char>('0' + magnitude % 10);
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
  const int scale = 5 - exponent;
  int drop = -(e2 + scale);
  Scaled scaled{};
  // Magnitudes from about 10^-12 to 10^5 (all that the program writes) need 64 bits only:
  // m * 5^17 < 2^24 * 2^40.
  if (scale >= 1 && scale <= kMaxShortScale && drop > 0 && drop < 63) {
    std::uint64_t numerator = m * kShortPowersOfFive[static_cast<std::size_t>(scale)];
    if ((numerator >> drop) >= kSevenDigitFloor) {
      ++exponent;  // one decimal place less: 5 divides the numerator as scale >= 1
      numerator /= 5;
      ++drop;
    }
    scaled = split_at_binary_point(numerator, drop);
  } else {
    scaled = scale_exactly(m, e2, scale);
    if (scaled.floor >= kSevenDigitFloor) {
      ++exponent;
      scaled = scale_exactly(m, e2, scale - 1);
    }
  }
  const auto digits = static_cast<std::uint32_t>(scaled.floor) + (scaled.round_up ? 1U : 0U);
  return {digits, exponent};
}

void write_real_field(float value, char* field) {
  const bool negative = std::signbit(value);
  if (value == 0.0F) {
    fixed_form(field, false, 0, 5);
    return;
  }
  const SixDigits rounded = round_to_six_digits(value);
  // The form follows the unrounded magnitude; a carry only lengthens the text.
  if (rounded.exponent >= -1 && rounded.exponent <= 5) {
    fixed_form(field, negative, rounded.digits, 5 - rounded.exponent);
  } else if (rounded.digits == kSevenDigitFloor) {
    exponent_form(field, negative, kSixDigitFloor, rounded.exponent + 2);
  } else {
    exponent_form(field, negative, rounded.digits, rounded.exponent + 1);
  }
}

RealField encode_real_field(float value) {
  RealField field;
  write_real_field(value, field.data());
  return field;
}

}  // namespace varnel
