// The portable 128-bit integer against exact expectations and, where the compiler has
// one, against its own 128-bit type on many operands.
#include "uint128.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace varnel {
namespace {

constexpr std::uint64_t kOnes = ~std::uint64_t{0};

// Two-word values are written high word first, so P{1, 0} is 2^64, while a single word fills the
// low half.
TEST(PortableUint128, GivesTheExactResultsAtTheWordEdges) {
  using P = PortableUint128;
  const struct {
    const char* name = "";
    P result;
    P expected;
  } cases[] = {
      {"carry into the high word", P{kOnes} + P{1}, P{1, 0}},
      {"borrow from the high word", P{1, 0} - P{1}, P{0, kOnes}},
      {"wrap at 2^128", P{kOnes, kOnes} + P{1}, P{0, 0}},
      {"largest 64-bit square", P::product(kOnes, kOnes), P{kOnes - 1, 1}},
      {"product across the halves", P::product(0xFFFFFFFFU, 0x100000001U),
       P{0, 0xFFFFFFFFFFFFFFFFU}},
      {"truncated 128-bit product", P{1, 1} * P{1, 1}, P{2, 1}},
      {"shift into the high word", P{1} << 64, P{1, 0}},
      {"shift by 127", P{1} << 127, P{std::uint64_t{1} << 63, 0}},
      {"shift across the words", P{0, std::uint64_t{3} << 62} << 1, P{1, std::uint64_t{1} << 63}},
      {"shift right across the words", P{1, 0} >> 1, P{0, std::uint64_t{1} << 63}},
      {"shift right by 100", P{std::uint64_t{1} << 40, 0} >> 100, P{0, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.name;
  }
  // The low words are ordered the opposite way in both pairs, so a comparison that let them decide
  // before the high words would fail. Parentheses instead of braces keep the macro from splitting
  // at the inner comma.
  EXPECT_LT(P(0, kOnes), P(1, 0));
  EXPECT_GT(P(2, 0), P(1, kOnes));
  // 2^64 is a power of two, which a double holds exactly, so plain equality is sound.
  EXPECT_EQ(static_cast<double>(P{1, 0}), 18446744073709551616.0);
  // Narrowing keeps the low 32 bits: the high word 5 and the leading digit 1 of the low word drop
  // out.
  EXPECT_EQ(static_cast<std::uint32_t>(P{5, 0x123456789U}), 0x23456789U);
}

#ifdef __SIZEOF_INT128__
__extension__ using Native = unsigned __int128;

// Widening comes before the shift, as shifting a 64-bit word by 64 is undefined.
Native native(const PortableUint128& value) { return Native{value.high()} << 64 | value.low(); }

// A random value of 0 to 128 bits, so that carries, borrows and short operands all occur.
PortableUint128 random_operand(std::mt19937_64& random) {
  const auto bits = static_cast<int>(random() % 129);
  const PortableUint128 value{random(), random()};
  // Keeps the top `bits` bits, so 8 shifts by 120 and leaves a value below 256. Zero bits would
  // need a shift by the full width, 128, hence the separate case.
  return bits == 0 ? PortableUint128{} : value >> (128 - bits);
}

TEST(PortableUint128, AgreesWithTheCompilersOwnType) {
  std::mt19937_64 random(20261218);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same each run
  for (int i = 0; i < 100000; ++i) {
    const PortableUint128 a = random_operand(random);
    const PortableUint128 b = random_operand(random);
    // Stays within 0 to 127, since the native type's shift by 128 is undefined.
    const int shift = static_cast<int>(random() % 128);
    const Native x = native(a);
    const Native y = native(b);
    ASSERT_EQ(native(a + b), x + y) << i;
    ASSERT_EQ(native(a - b), x - y) << i;
    ASSERT_EQ(native(a * b), x * y) << i;
    ASSERT_EQ(native(a & b), (x & y)) << i;
    ASSERT_EQ(native(a | b), (x | y)) << i;
    ASSERT_EQ(native(a << shift), x << shift) << i;
    ASSERT_EQ(native(a >> shift), x >> shift) << i;
    ASSERT_EQ(a < b, x < y) << i;
    ASSERT_EQ(a == b, x == y) << i;
    // One factor is widened first, or the native product would wrap at 64 bits.
    ASSERT_EQ(native(PortableUint128::product(a.low(), b.low())), Native{a.low()} * b.low()) << i;
  }
}
#endif

}  // namespace
}  // namespace varnel
