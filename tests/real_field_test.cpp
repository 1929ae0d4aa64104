#include "real_field.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "real_field_oracle.h"

namespace varnel::testing {
namespace {

struct FieldCase {
  const char* name;
  std::uint32_t bits;  // the input, bit for bit
  const char* field;
};

// Expected fields come from an exact decimal expansion of each input, worked out apart
// from the encoder.
constexpr FieldCase kCases[] = {
    {"positive zero", 0x00000000u, "    0.00000    "},
    {"negative zero", 0x80000000u, "    0.00000    "},
    {"one", 0x3F800000u, "    1.00000    "},
    {"minus five", 0xC0A00000u, "   -5.00000    "},
    {"0.1", 0x3DCCCCCDu, "   0.100000    "},
    {"minus 0.1", 0xBDCCCCCDu, "  -0.100000    "},
    {"ten", 0x41200000u, "    10.0000    "},
    {"1.05", 0x3F866666u, "    1.05000    "},
    {"0.05", 0x3D4CCCCDu, "   0.500000E-01"},
    {"minus 0.05", 0xBD4CCCCDu, "  -0.500000E-01"},
    {"exp(-25)", 0x2D7451BDu, "   0.138879E-10"},
    // Each band edge and the value just below it; below an edge the rounding carries
    // into one more integer digit, or into the next exponent.
    {"below 0.1", 0x3DCCCCCCu, "   0.100000E+00"},
    {"below 1", 0x3F7FFFFFu, "   1.000000    "},
    {"below 10", 0x411FFFFFu, "   10.00000    "},
    {"100", 0x42C80000u, "    100.000    "},
    {"below 100", 0x42C7FFFFu, "   100.0000    "},
    {"1000", 0x447A0000u, "    1000.00    "},
    {"below 1000", 0x4479FFFFu, "   1000.000    "},
    {"10^4", 0x461C4000u, "    10000.0    "},
    {"below 10^4", 0x461C3FFFu, "   10000.00    "},
    {"10^5", 0x47C35000u, "    100000.    "},
    {"below 10^5", 0x47C34FFFu, "   100000.0    "},
    {"10^6", 0x49742400u, "   0.100000E+07"},
    {"below 10^6", 0x497423FFu, "   1000000.    "},
    {"minus below 1", 0xBF7FFFFFu, "  -1.000000    "},
    {"minus below 10^6", 0xC97423FFu, "  -1000000.    "},
    {"below 1e-4, carries", 0x38D1B716u, "   0.100000E-03"},
    // Exact ties go to the even last digit.
    {"tie down to even, exponent form", 0x4996B428u, "   0.123456E+07"},
    {"tie up to even, exponent form", 0x4996B478u, "   0.123458E+07"},
    {"tie down to even, no decimals", 0x47C35040u, "    100000.    "},
    {"tie up to even, no decimals", 0x47C350C0u, "    100002.    "},
    {"tie down to even, one decimal", 0x461C4100u, "    10000.2    "},
    {"tie up to even, one decimal", 0x461C4300u, "    10000.8    "},
    // An exact result under a power of ten that binary cannot hold exactly.
    {"10^10", 0x501502F9u, "   0.100000E+11"},
    // The ends of the range.
    {"largest finite", 0x7F7FFFFFu, "   0.340282E+39"},
    {"most negative finite", 0xFF7FFFFFu, "  -0.340282E+39"},
    {"smallest subnormal", 0x00000001u, "   0.140130E-44"},
    {"largest subnormal", 0x007FFFFFu, "   0.117549E-37"},
    {"smallest normal", 0x00800000u, "   0.117549E-37"},
    // The values that are not numbers: no digits, and the only sign an infinity's.
    {"infinity", 0x7F800000u, "       Infinity"},
    {"minus infinity", 0xFF800000u, "      -Infinity"},
    {"quiet NaN", 0x7FC00000u, "            NaN"},
    {"negative NaN", 0xFFC00000u, "            NaN"},
    {"signalling NaN, lowest payload", 0x7F800001u, "            NaN"},
    {"NaN, every payload bit", 0xFFFFFFFFu, "            NaN"},
};

TEST(RealField, EncodesEachCaseExactly) {
  for (const FieldCase& c : kCases) {
    const RealField field = encode_real_field(std::bit_cast<float>(c.bits));
    EXPECT_EQ(std::string(field.data(), field.size()), c.field) << c.name;
  }
}

TEST(RealField, NegationOnlyAddsTheSign) {
  for (const FieldCase& c : kCases) {
    const auto value = std::bit_cast<float>(c.bits);
    if (!(value > 0.0F)) {
      continue;  // a NaN has no sign to show
    }
    const RealField positive = encode_real_field(value);
    const RealField negative = encode_real_field(-value);
    std::string expected(positive.data(), positive.size());
    const std::size_t first_mark = expected.find_first_not_of(' ');
    ASSERT_GT(first_mark, 0u) << c.name;
    expected[first_mark - 1] = '-';
    EXPECT_EQ(std::string(negative.data(), negative.size()), expected) << c.name;
  }
}

TEST(RealField, AgreesWithTheReferenceOnASampleOfAllPatterns) {
  const std::vector<std::uint32_t> patterns = sample_patterns();
  ASSERT_GT(patterns.size(), 60000u);
  int wrong = 0;
  for (const std::uint32_t bits : patterns) {
    const auto value = std::bit_cast<float>(bits);
    const RealField field = encode_real_field(value);
    const std::string encoded(field.data(), field.size());
    const std::string reference = oracle_field(value);
    if (encoded != reference && ++wrong <= 10) {
      ADD_FAILURE() << std::hex << "0x" << bits << ": \"" << encoded << "\", reference \""
                    << reference << "\"";
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(RealField, ReferenceMeetsTheStatedCases) {
  // The reference is only as good as its agreement with the hand-worked table.
  for (const FieldCase& c : kCases) {
    EXPECT_EQ(oracle_field(std::bit_cast<float>(c.bits)), c.field) << c.name;
  }
}

}  // namespace
}  // namespace varnel::testing
