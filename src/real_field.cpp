#include "real_field.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace varnel {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint32_t kSixDigitFloor = 100000;
constexpr std::uint32_t kSevenDigitFloor = 1000000;

// 5^0 to 5^55, worked out by the compiler; 5^55 is the last below 2^128.
constexpr int kMaxScale = 55;
constexpr auto kPowersOfFive = [] {
  std::array<u128, kMaxScale + 1> powers{};
  powers[0] = 1;
  for (std::size_t n = 1; n < powers.size(); ++n) {
    powers[n] = powers[n - 1] * 5;
  }
  return powers;
}();

// The powers below 2^40, whose product with a 24-bit significand fits 64 bits.
constexpr int kMaxShortScale = 17;

constexpr int bit_length(u128 value) {
  int bits = 0;
  for (; value != 0; value >>= 1) {
    ++bits;
  }
  return bits;
}

// 10^scale as significand * 2^exponent, the significand in [2^63, 2^64) and rounded up:
// exact for the scales whose power of five fits 64 bits, otherwise at most one unit of
// the significand above the true value.
struct PowerOfTen {
  std::uint64_t significand;
  int exponent;
  bool exact;
};

constexpr PowerOfTen power_of_ten(int scale) {
  if (scale >= 0) {  // 10^scale = 5^scale * 2^scale
    const u128 five = kPowersOfFive[static_cast<std::size_t>(scale)];
    const int bits = bit_length(five);
    if (bits <= 64) {
      return {static_cast<std::uint64_t>(five << (64 - bits)), scale - (64 - bits), true};
    }
    const int excess = bits - 64;
    const bool exact = (five & ((u128{1} << excess) - 1)) == 0;
    const u128 top = (five >> excess) + (exact ? 0 : 1);
    if ((top >> 64) != 0) {
      return {std::uint64_t{1} << 63, scale + excess + 1, exact};
    }
    return {static_cast<std::uint64_t>(top), scale + excess, exact};
  }
  // 10^-t = 2^-t / 5^t: 2^(63 + bits) / 5^t by long division, a 64-bit quotient.
  const int t = -scale;
  const u128 five = kPowersOfFive[static_cast<std::size_t>(t)];
  const int bits = bit_length(five);
  u128 quotient = 0;
  u128 remainder = 1;
  for (int bit = 63 + bits; bit >= 0; --bit) {
    quotient <<= 1;
    if (remainder >= five) {
      remainder -= five;
      quotient |= 1;
    }
    remainder <<= 1;
  }
  return {static_cast<std::uint64_t>(quotient + 1), -t - 63 - bits, false};
}

// Every scale that brings a float into [10^5, 10^7): 5 - 38 - 1 to 5 + 45.
constexpr int kMinTableScale = -34;
constexpr int kMaxTableScale = 50;
constexpr auto kPowersOfTen = [] {
  std::array<PowerOfTen, kMaxTableScale - kMinTableScale + 1> powers{};
  for (int scale = kMinTableScale; scale <= kMaxTableScale; ++scale) {
    powers[static_cast<std::size_t>(scale - kMinTableScale)] = power_of_ten(scale);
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

// The six digits, one more when the fraction rounds up.
SixDigits with_rounding(const Scaled& scaled, int exponent) {
  return {static_cast<std::uint32_t>(scaled.floor) + (scaled.round_up ? 1U : 0U), exponent};
}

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
// 128-bit quotient is always exact. Slow, and so out of line: round_to_six_digits comes
// here only when its estimate cannot decide.
[[gnu::noinline]] Scaled scale_exactly(std::uint32_t m, int e2, int scale) {
  const int binary_shift = e2 + scale;
  if (scale >= 0) {
    const u128 numerator = u128{m} * kPowersOfFive[static_cast<std::size_t>(scale)];
    if (binary_shift >= 0) {
      return {static_cast<std::uint64_t>(numerator << binary_shift), false};
    }
    return split_at_binary_point(numerator, -binary_shift);
  }
  u128 numerator = m;
  u128 denominator = kPowersOfFive[static_cast<std::size_t>(-scale)];
  if (binary_shift >= 0) {
    numerator <<= binary_shift;
  } else {
    denominator <<= -binary_shift;
  }
  // The quotient is below 2^24, so the double-precision estimate is within one of its
  // floor; exact 128-bit products then settle it.
  auto floor =
      static_cast<std::uint64_t>(static_cast<double>(numerator) / static_cast<double>(denominator));
  u128 product = u128{floor} * denominator;
  while (product > numerator) {
    --floor;
    product -= denominator;
  }
  u128 remainder = numerator - product;
  while (remainder >= denominator) {
    ++floor;
    remainder -= denominator;
  }
  const u128 twice_remainder = remainder * 2;
  const bool odd = (floor & 1U) != 0;
  return {floor, twice_remainder > denominator || (twice_remainder == denominator && odd)};
}

// The seven decimal digits of `value` < 10^7 as ASCII, the first in the lowest byte.
// Eight digit places are split into two lanes of four (value / 10^4 and value % 10^4),
// each lane into two of two, each of those into two digits, all lanes at once; the
// multiply-shift pairs divide exactly by 100 and by 10 over the ranges the lanes hold.
std::uint64_t seven_digits(std::uint32_t value) {
  const std::uint64_t fours = (value / 10000) | (std::uint64_t{value % 10000} << 32);
  const std::uint64_t high_pairs = ((fours * 10486) >> 20) & 0x0000007F0000007FU;
  const std::uint64_t pairs = ((fours - 100 * high_pairs) << 16) | high_pairs;
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FU;
  const std::uint64_t digits = ((pairs - 10 * tens) << 8) | tens;
  return (digits + 0x3030303030303030U) >> 8;  // the eighth place, always zero, dropped
}

// Stores the eight bytes of `word` at `out`, the lowest byte first.
void store_bytes(char* out, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, sizeof word);
  } else {
    for (unsigned i = 0; i < sizeof word; ++i) {
      out[i] = static_cast<char>(word >> (8 * i));
    }
  }
}

constexpr std::uint64_t kBlanks = 0x2020202020202020U;

// Builds a whole field in two words and stores it with two writes. The number is
// `digits` (at most 10^6) as seven digit places with the point after the first
// `integer_places` (1 to 7) of them, ending at character 11, as in "   -12.3456"; the
// first place, zero unless the rounding carried, turns blank when other integer digits
// follow it, and the sign goes just before the first digit. `tail` holds characters 11
// to 14, the first in its lowest byte.
void lay_out_field(char* field, bool negative, std::uint32_t digits, unsigned integer_places,
                   std::uint32_t tail) {
  const std::uint64_t text = seven_digits(digits);
  const unsigned cut = 8 * integer_places;  // 8 to 56
  const std::uint64_t integer_part = text & ((std::uint64_t{1} << cut) - 1);
  const std::uint64_t fraction = ((text >> cut) << 8) << cut;
  std::uint64_t number = integer_part | (std::uint64_t{'.'} << cut) | fraction;  // 3 to 10
  const bool leading_zero = integer_places > 1 && (number & 0xFFU) == '0';
  number -= leading_zero ? '0' - ' ' : 0;
  // The sign, or a blank, just before the first digit: character 2, or 3 in place of a
  // leading zero.
  const std::uint64_t sign = negative ? '-' - ' ' : 0;
  std::uint64_t head = (kBlanks >> 40) | (number << 24);  // characters 0 to 7
  head += sign << (leading_zero ? 24 : 16);
  const std::uint64_t rest = (number >> 32) | (std::uint64_t{tail} << 32);  // 7 to 14
  store_bytes(field + 7, rest);
  store_bytes(field, head);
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

  // From about 10^-12 to 10^5, all that the program writes, 64 bits hold the exact
  // product: m * 5^17 < 2^24 * 2^40.
  const int drop = -(e2 + scale);
  if (scale >= 1 && scale <= kMaxShortScale && drop > 0 && drop < 63) {
    const std::uint64_t numerator =
        m * static_cast<std::uint64_t>(kPowersOfFive[static_cast<std::size_t>(scale)]);
    // One decimal place less when the estimate was low: 5 divides the numerator.
    const bool low = (numerator >> drop) >= kSevenDigitFloor;
    return with_rounding(
        split_at_binary_point(low ? numerator / 5 : numerator, drop + (low ? 1 : 0)),
        exponent + (low ? 1 : 0));
  }

  // The significand is lifted so that the binary point of every product falls in its
  // upper half (64 to 91 bits up): the integer part then comes from the upper word alone.
  constexpr int kLift = 18;
  const std::uint64_t lifted = std::uint64_t{m} << kLift;

  // Both candidate scalings at once, then the one that lands in [10^5, 10^6): choosing
  // costs a multiply, guessing wrong a mispredicted branch.
  const PowerOfTen& guess = kPowersOfTen[static_cast<std::size_t>(scale - kMinTableScale)];
  const PowerOfTen& next = kPowersOfTen[static_cast<std::size_t>(scale - 1 - kMinTableScale)];
  const u128 guess_product = u128{lifted} * guess.significand;
  const int guess_point = kLift - (e2 + guess.exponent);
  const bool low =
      (static_cast<std::uint64_t>(guess_product >> 64) >> (guess_point - 64)) >= kSevenDigitFloor;
  exponent += low ? 1 : 0;
  const PowerOfTen& power = low ? next : guess;
  const u128 product = low ? u128{lifted} * next.significand : guess_product;
  const int point = kLift - (e2 + power.exponent);  // 64 to 91 over all floats

  const auto floor = static_cast<std::uint64_t>(product >> 64) >> (point - 64);
  // The fraction's first 64 bits, and whether any bit below them is set.
  const u128 fraction = product << (128 - point);
  const auto fraction_top = static_cast<std::uint64_t>(fraction >> 64);
  const bool sticky = static_cast<std::uint64_t>(fraction) != 0;
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const bool odd = (floor & 1U) != 0;
  const bool round_up = fraction_top > kHalf || (fraction_top == kHalf && (sticky || odd));
  // An inexact power leaves the product above the true value by less than the lifted
  // significand: below 2^42 in units of the fraction's first 64 bits. Only near an
  // integer or a tie can that change the floor or the rounding; there exact arithmetic
  // settles it, on a branch almost never taken.
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 42;
  const bool near_integer = fraction_top < kSlack;
  const bool near_tie = fraction_top - kHalf < kSlack;
  const bool undecided = near_integer || near_tie || floor < kSixDigitFloor;
  if (!power.exact && undecided) [[unlikely]] {
    Scaled scaled = scale_exactly(m, e2, 5 - exponent);
    if (scaled.floor < kSixDigitFloor) {
      --exponent;  // the estimate crossed a power of ten that the value does not reach
      scaled = scale_exactly(m, e2, 5 - exponent);
    }
    return with_rounding(scaled, exponent);
  }
  return with_rounding({floor, round_up}, exponent);
}

// Selections rather than branches below: signs, forms and carries vary from one value to
// the next, and a mispredicted branch costs more than computing both sides.
void write_real_field(float value, char* field) {
  constexpr auto kBlankTail = static_cast<std::uint32_t>(kBlanks);
  if (value == 0.0F) {
    lay_out_field(field, false, 0, 2, kBlankTail);  // "0.00000", whatever the sign
    return;
  }
  const SixDigits rounded = round_to_six_digits(value);
  // The form follows the unrounded magnitude; a carry only lengthens the text.
  const bool fixed = rounded.exponent >= -1 && rounded.exponent <= 5;
  const bool carried = rounded.digits == kSevenDigitFloor;
  // The exponent form is 0.ddddddE+ee: one integer place, always zero.
  const std::uint32_t digits = !fixed && carried ? kSixDigitFloor : rounded.digits;
  const unsigned integer_places = fixed ? static_cast<unsigned>(rounded.exponent + 2) : 1;

  const int exponent = rounded.exponent + (carried ? 2 : 1);
  const auto magnitude = static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent);
  const std::uint32_t exponent_text = 'E' |
                                      static_cast<std::uint32_t>(exponent < 0 ? '-' : '+') << 8 |
                                      ('0' + magnitude / 10) << 16 | ('0' + magnitude % 10) << 24;
  lay_out_field(field, std::signbit(value), digits, integer_places,
                fixed ? kBlankTail : exponent_text);
}

RealField encode_real_field(float value) {
  RealField field;
  write_real_field(value, field.data());
  return field;
}

}  // namespace varnel
