#include "real_field.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "uint128.h"

namespace varnel {
namespace {

// A positive value rounded to six significant digits: value ~= digits * 10^(exponent - 5).
// `exponent` is floor(log10) of the exact, unrounded value, so `digits` lies in
// [100000, 1000000]; 1000000 means the rounding carried into a new digit.
struct SixDigits {
  std::uint32_t digits;
  int exponent;
};

constexpr std::uint32_t kSixDigitFloor = 100000;
constexpr std::uint32_t kSevenDigitFloor = 1000000;

// 5^0 to 5^55, worked out by the compiler; 5^55 is the last below 2^128.
constexpr int kMaxScale = 55;
constexpr auto kPowersOfFive = [] {
  std::array<Uint128, kMaxScale + 1> powers{};
  powers[0] = 1;
  for (std::size_t n = 1; n < powers.size(); ++n) {
    powers[n] = powers[n - 1] * 5;
  }
  return powers;
}();

constexpr int bit_length(Uint128 value) {
  int bits = 0;
  for (; value != 0; value >>= 1) {
    ++bits;
  }
  return bits;
}

// floor(e * log10(2)) for |e| < 1650: 78913 / 2^18 is log10(2) to 22 bits, and C++20's
// >> of a negative value rounds down. Exact, since no power of two but 1 is a power of ten.
constexpr int floor_log10_of_power_of_two(int e) { return (e * 78913) >> 18; }

// ceil(5^five * 2^two) for |five| <= kMaxScale, and whether it is exact. Results of 2^100
// and above come out as 2^100: no caller needs them.
struct Ceiling {
  Uint128 value = 0;
  bool exact = false;
};

constexpr Ceiling ceil_power(int five, int two) {
  constexpr Uint128 kCap = Uint128{1} << 100;
  const Uint128 power = kPowersOfFive[static_cast<std::size_t>(five < 0 ? -five : five)];
  if (five >= 0 && two >= 0) {
    return bit_length(power) + two > 100 ? Ceiling{kCap, false} : Ceiling{power << two, true};
  }
  if (five >= 0) {  // 5^five / 2^-two
    if (-two >= 128) {
      return {1, false};
    }
    const Uint128 floor = power >> -two;
    const bool exact = (floor << -two) == power;
    return {floor + (exact ? 0 : 1), exact};
  }
  if (two < 0) {  // 2^two / 5^-five is below 1
    return {1, false};
  }
  // 2^two / 5^-five by long division: 2^i = quotient * power + remainder at each step.
  Uint128 quotient = 0;
  Uint128 remainder = 1;
  for (int i = 0; i < two && quotient < kCap; ++i) {
    quotient <<= 1;
    remainder <<= 1;
    if (remainder >= power) {
      remainder -= power;
      quotient |= 1;
    }
  }
  if (quotient >= kCap) {
    return {kCap, false};
  }
  return {quotient + (remainder != 0 ? 1 : 0), remainder == 0};
}

// Every finite, non-zero float is m * 2^e2 with m in [2^23, 2^24): a subnormal's
// significand is shifted up to that range. e2 runs from -149 - 23 to 127 - 23.
constexpr int kMinBinaryExponent = -172;
constexpr int kMaxBinaryExponent = 104;

// How the floats m * 2^e2 of one binade that share a decimal exponent become six digits:
// m * power is value * 10^(5 - exponent) * 2^64, so the upper word of the product is the
// integer part, which lies in [10^5, 10^6), and the lower word the fraction.
// With it, the field of one decimal exponent for six digits that need no carry: its
// characters with the digits' places left zero, as two words (characters 0 to 7, for a
// positive and a negative value, and 7 to 14, the first in the lowest byte), and which
// of the six digits go before the point.
struct Scaling {
  std::uint64_t power;  // 2^(e2 + 64) * 10^(5 - exponent), rounded up: in [2^56, 2^61)
  // The fractions just above one half whose rounding the product cannot settle: below
  // one half plus 2^24 where the power was rounded up, one half itself where it is exact.
  std::uint32_t half_slack;
  int exponent;                        // floor(log10(value))
  bool exact;                          // `power` needed no rounding
  std::uint64_t fraction_mask;         // the bytes of the digits that go after the point
  std::array<std::uint64_t, 2> heads;  // characters 0 to 7, positive and negative
  std::uint64_t rest;                  // characters 7 to 14
};

// A binade spans a factor of two, so at most one power of ten falls inside it: the values
// below `threshold` have one decimal exponent, the values from it on the next.
// 128 bytes each, so that a binade's place in the table is its index shifted.
struct alignas(128) Binade {
  std::uint32_t threshold;  // the least m that reaches the next power of ten; 2^24 if none
  std::array<Scaling, 2> scalings;
};
static_assert(sizeof(Binade) == 128);

constexpr std::uint64_t kBlanks = 0x2020202020202020U;

// How many of the six digits go before the point: in the fixed form, for
// -1 <= exponent <= 5, one more than the exponent; in the exponent form, whose integer
// place is a zero of its own, none.
constexpr int integer_digits_of(int exponent) {
  return exponent >= -1 && exponent <= 5 ? exponent + 1 : 0;
}

// The characters of a field with six digits and the decimal `exponent`, but for the
// digits' places, which stay zero: "  s0.______E+ee" in the exponent form and for
// exponent -1 (with blanks for the tail), "   s__.____    " and the like in the fixed
// form, s being the sign's place, a blank or '-'.
constexpr std::array<char, 15> field_template(int exponent, bool negative) {
  std::array<char, 15> text{};
  for (char& c : text) {
    c = ' ';
  }
  const int integer_digits = integer_digits_of(exponent);
  int at = 4;  // the first digit before the point, or the point itself
  if (integer_digits == 0) {
    text[3] = '0';
    text[2] = negative ? '-' : ' ';
  } else {
    text[3] = negative ? '-' : ' ';
  }
  for (int i = 0; i < 6; ++i) {
    if (i == integer_digits) {
      text[static_cast<std::size_t>(at++)] = '.';
    }
    text[static_cast<std::size_t>(at++)] = 0;
  }
  if (integer_digits == 6) {
    text[10] = '.';
  }
  if (exponent < -1 || exponent > 5) {
    const int printed = exponent + 1;
    const int magnitude = printed < 0 ? -printed : printed;
    text[11] = 'E';
    text[12] = printed < 0 ? '-' : '+';
    text[13] = static_cast<char>('0' + magnitude / 10);
    text[14] = static_cast<char>('0' + magnitude % 10);
  }
  return text;
}

// Eight characters from `at` as a word, the first in the lowest byte.
constexpr std::uint64_t word_of(const std::array<char, 15>& text, std::size_t at) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
  }
  return word;
}

constexpr Scaling scaling_for(int e2, int exponent) {
  const int scale = 5 - exponent;
  const Ceiling power = ceil_power(scale, e2 + 64 + scale);
  const int integer_digits = integer_digits_of(exponent);
  return {static_cast<std::uint64_t>(power.value),
          power.exact ? 1U : std::uint32_t{1} << 24,
          exponent,
          power.exact,
          ~((std::uint64_t{1} << (8 * integer_digits)) - 1),
          {word_of(field_template(exponent, false), 0), word_of(field_template(exponent, true), 0)},
          word_of(field_template(exponent, false), 7)};
}

constexpr Binade make_binade(int e2) {
  const int exponent = floor_log10_of_power_of_two(e2 + 23);  // of the binade's least value
  // The least m with m * 2^e2 >= 10^(exponent + 1).
  const Uint128 next = ceil_power(exponent + 1, exponent + 1 - e2).value;
  return {next < (Uint128{1} << 24) ? static_cast<std::uint32_t>(next) : std::uint32_t{1} << 24,
          {scaling_for(e2, exponent), scaling_for(e2, exponent + 1)}};
}

// Each binade is worked out in a constant evaluation of its own: clang bounds the steps
// of each evaluation, and the portable 128-bit arithmetic takes many.
template <std::size_t Index>
constexpr Binade kBinadeAt = make_binade(kMinBinaryExponent + static_cast<int>(Index));

template <std::size_t... Index>
constexpr std::array<Binade, sizeof...(Index)> make_binades(
    std::index_sequence<Index...> /*indices*/) {
  return {kBinadeAt<Index>...};
}

constexpr auto kBinades =
    make_binades(std::make_index_sequence<kMaxBinaryExponent - kMinBinaryExponent + 1>{});

// The bounds the scaling relies on, checked for every binade when the table is made.
constexpr bool powers_fit() {
  const auto fits = [](const Scaling& scaling) {
    return scaling.power >= (std::uint64_t{1} << 56) && scaling.power < (std::uint64_t{1} << 61);
  };
  return std::ranges::all_of(kBinades, [&](const Binade& binade) {
    const bool upper_used = binade.threshold < (std::uint32_t{1} << 24);
    return fits(binade.scalings[0]) && (!upper_used || fits(binade.scalings[1]));
  });
}
static_assert(powers_fit());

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
// 128-bit quotient is always exact. Slow, and so out of line: six_digits_of comes
// here only when its estimate cannot decide.
[[gnu::noinline]] Scaled scale_exactly(std::uint32_t m, int e2, int scale) {
  const int binary_shift = e2 + scale;
  if (scale >= 0) {
    const Uint128 numerator = Uint128{m} * kPowersOfFive[static_cast<std::size_t>(scale)];
    if (binary_shift >= 0) {
      return {static_cast<std::uint64_t>(numerator << binary_shift), false};
    }
    return split_at_binary_point(numerator, -binary_shift);
  }
  Uint128 numerator = m;
  Uint128 denominator = kPowersOfFive[static_cast<std::size_t>(-scale)];
  if (binary_shift >= 0) {
    numerator <<= binary_shift;
  } else {
    denominator <<= -binary_shift;
  }
  // The quotient is below 2^24, so the double-precision estimate is within one of its
  // floor; exact 128-bit products then settle it.
  auto floor =
      static_cast<std::uint64_t>(static_cast<double>(numerator) / static_cast<double>(denominator));
  Uint128 product = Uint128{floor} * denominator;
  while (product > numerator) {
    --floor;
    product -= denominator;
  }
  Uint128 remainder = numerator - product;
  while (remainder >= denominator) {
    ++floor;
    remainder -= denominator;
  }
  const Uint128 twice_remainder = remainder * 2;
  const bool odd = (floor & 1U) != 0;
  return {floor, twice_remainder > denominator || (twice_remainder == denominator && odd)};
}

// Each split below puts a quotient q in the low field of a lane and the remainder x - d * q
// in the field `shift` bits up. As (x << shift) + q * (1 - (d << shift)), modulo 2^64,
// that is one multiply and one add: the fields never overlap, and every lane's remainder
// is whole, so no borrow crosses into the next lane.
constexpr std::uint64_t split_factor(std::uint64_t divisor, unsigned shift) {
  return 1 - (divisor << shift);  // wraps, on purpose
}

// The seven decimal digits of `value` < 10^7 as ASCII, the first in the lowest byte.
// Eight digit places are split into two lanes of four (value / 10^4 and value % 10^4),
// each lane into two of two, each of those into two digits, all lanes at once; the
// multiply-shift pairs divide exactly by 100 and by 10 over the ranges the lanes hold.
std::uint64_t seven_digits(std::uint32_t value) {
  const std::uint64_t fours =
      (std::uint64_t{value} << 32) + (value / 10000) * split_factor(10000, 32);
  const std::uint64_t high_pairs = ((fours * 10486) >> 20) & 0x0000007F0000007FU;
  const std::uint64_t pairs = (fours << 16) + high_pairs * split_factor(100, 16);
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FU;
  const std::uint64_t digits = (pairs << 8) + tens * split_factor(10, 8);
  return (digits + 0x3030303030303030U) >> 8;  // the eighth place, always zero, dropped
}

// "E", the sign and the two digits of |exponent| < 100, the "E" in the lowest byte.
// m * 103 >> 10 is m / 10 for m < 179; the tens and the units are split as above, then
// moved to bytes 2 and 3.
std::uint32_t exponent_text(int exponent) {
  const auto negative = static_cast<std::uint32_t>(exponent) >> 31;
  const std::uint64_t magnitude = static_cast<std::uint32_t>(negative != 0 ? -exponent : exponent);
  const std::uint64_t tens = (magnitude * 103) >> 10;
  const std::uint64_t digits = (magnitude << 8) + tens * split_factor(10, 8);
  constexpr std::uint32_t kText = 'E' | '+' << 8 | '0' << 16 | '0' << 24;
  return kText + (negative << 9) + static_cast<std::uint32_t>(digits << 16);  // '-' is '+' + 2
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

// Correctly rounds the magnitude of the finite, non-zero float with the bit pattern `bits`
// to six significant digits, ties to even. Inlined into the encoder, whose every field
// starts here.
[[gnu::always_inline]] inline SixDigits six_digits_of(std::uint32_t bits) {
  const auto biased_exponent = static_cast<int>((bits >> 23) & 0xFFU);
  const std::uint32_t stored = bits & 0x7FFFFFU;
  std::uint32_t m = stored | 0x800000U;
  int e2 = biased_exponent - 150;
  if (biased_exponent == 0) [[unlikely]] {
    const int shift = std::countl_zero(stored) - 8;  // brings the top bit to bit 23
    m = stored << shift;
    e2 = -149 - shift;
  }
  const Binade& binade = kBinades[static_cast<std::size_t>(e2 - kMinBinaryExponent)];
  const Scaling& scaling = binade.scalings[m >= binade.threshold ? 1 : 0];
  const Uint128 product = multiply_wide(m, scaling.power);
  const auto integer = static_cast<std::uint64_t>(product >> 64);
  const auto fraction = static_cast<std::uint64_t>(product);
  // A rounded-up power leaves the product above the true value by less than m < 2^24 in
  // units of the fraction. Only a fraction that close above an integer or above one half
  // can hide a different floor or rounding; there exact arithmetic settles it.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 24;
  if (!scaling.exact && (fraction < kSlack || fraction - kHalf < kSlack)) [[unlikely]] {
    const std::uint32_t raw_m = biased_exponent == 0 ? stored : m;
    const int raw_e2 = biased_exponent == 0 ? -149 : e2;
    return with_rounding(scale_exactly(raw_m, raw_e2, 5 - scaling.exponent), scaling.exponent);
  }
  // Ties to even: an odd integer part rounds up from one half on, an even one above it.
  return {static_cast<std::uint32_t>(integer) + (fraction > kHalf - (integer & 1U) ? 1U : 0U),
          scaling.exponent};
}

// Infinities and NaNs, as Fortran run-times write them: the word, right-justified, with
// a sign only for the negative infinity. The table never holds one, so this stays cold.
[[gnu::cold]] [[gnu::noinline]] void write_non_finite_field(std::uint32_t bits, char* field) {
  const bool nan = (bits & 0x7FFFFFU) != 0;
  const char* text = nan                 ? "            NaN"
                     : (bits >> 31) != 0 ? "      -Infinity"
                                         : "       Infinity";
  std::memcpy(field, text, kRealFieldWidth);
}

// Every field the fast path below leaves: zeros, subnormals, infinities and NaNs, values
// whose rounding needs exact arithmetic, and six digits that carry into a seventh.
// Selections rather than branches here: signs, forms and carries vary from one value to
// the next, and a mispredicted branch costs more than computing both sides.
[[gnu::noinline]] void write_field_in_general(std::uint32_t bits, char* field) {
  constexpr auto kBlankTail = static_cast<std::uint32_t>(kBlanks);
  if ((bits << 1) == 0) {                           // either zero
    lay_out_field(field, false, 0, 2, kBlankTail);  // "0.00000", whatever the sign
    return;
  }
  if ((bits & 0x7F800000U) == 0x7F800000U) [[unlikely]] {
    write_non_finite_field(bits, field);
    return;
  }
  const SixDigits rounded = six_digits_of(bits);
  // The form follows the unrounded magnitude; a carry only lengthens the text.
  const bool fixed = rounded.exponent >= -1 && rounded.exponent <= 5;
  const bool carried = rounded.digits == kSevenDigitFloor;
  // The exponent form is 0.ddddddE+ee: one integer place, always zero.
  const std::uint32_t digits = !fixed && carried ? kSixDigitFloor : rounded.digits;
  const unsigned integer_places = fixed ? static_cast<unsigned>(rounded.exponent + 2) : 1;

  const int exponent = rounded.exponent + (carried ? 2 : 1);
  lay_out_field(field, (bits >> 31) != 0, digits, integer_places,
                fixed ? kBlankTail : exponent_text(exponent));
}

// The three digits of 0 to 999 as characters, the first in the lowest byte.
constexpr auto kThreeDigits = [] {
  std::array<std::uint32_t, 1000> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    table[i] = ('0' + i / 100) | ('0' + i / 10 % 10) << 8 | ('0' + i % 10) << 16;
  }
  return table;
}();

}  // namespace

// The common case, a normal value whose six digits the estimate settles and that need no
// carry, goes straight through: its scaling holds the field's characters but for the
// digits, and the digits come from two looks at a table of three.
void write_real_field(float value, char* field) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t biased_exponent = (bits >> 23) & 0xFFU;
  if (biased_exponent - 1 >= 0xFE) [[unlikely]] {  // zero, subnormal or not finite
    write_field_in_general(bits, field);
    return;
  }
  const std::uint32_t m = (bits & 0x7FFFFFU) | 0x800000U;
  const Binade& binade = kBinades[biased_exponent + (-150 - kMinBinaryExponent)];
  const Scaling* const scaling = binade.scalings.data() + (m >= binade.threshold ? 1 : 0);
  const Uint128 product = multiply_wide(m, scaling->power);
  const auto integer = static_cast<std::uint64_t>(product >> 64);
  const auto fraction = static_cast<std::uint64_t>(product);
  // A rounded-up power leaves the product above the true value by less than 2^24 units
  // of the fraction. Just above an integer that may hide a lower floor, but not a
  // different rounding: the true value then lies just below the same integer, and the
  // binade's threshold keeps it at or above 10^5. Just above one half it may: there, and
  // at an exact tie, exact arithmetic settles it. Elsewhere a fraction from one half on
  // rounds up.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const auto digits = static_cast<std::uint32_t>(integer + (fraction >> 63));
  if ((fraction ^ kHalf) < scaling->half_slack || digits == kSevenDigitFloor) [[unlikely]] {
    write_field_in_general(bits, field);
    return;
  }
  const std::uint32_t thousands = digits / 1000;
  const std::uint64_t text =
      kThreeDigits[thousands] | std::uint64_t{kThreeDigits[digits - thousands * 1000]} << 24;
  // The point's byte opens after the integer digits, the fraction's moving up one byte
  // (times 256, that is, less once); the characters then fill 4 to 10.
  const std::uint64_t placed = text + (text & scaling->fraction_mask) * 255;
  store_bytes(field + 7, scaling->rest + (placed >> 24));
  store_bytes(field, scaling->heads[bits >> 31] + (placed << 32));
}

RealField encode_real_field(float value) {
  RealField field;
  write_real_field(value, field.data());
  return field;
}

}  // namespace varnel
