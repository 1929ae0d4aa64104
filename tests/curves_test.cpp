#include "curves.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "expected_outcomes.h"
#include "real_field.h"

namespace varnel {
namespace {

std::string line_of(const SampleRecord& record) {
  const RealField x = encode_real_field(record.x);
  const RealField y = encode_real_field(record.y);
  std::string line(x.data(), x.size());
  line.append(y.data(), y.size());
  return line;
}

TEST(Curves, SampleTheListedRecords) {
  const struct {
    char curve;
    int i;
    const char* line;
  } cases[] = {
      {'A', -100, "   -5.00000       0.138879E-10"}, {'A', -1, "  -0.500000E-01   0.997503    "},
      {'A', 0, "    0.00000        1.00000    "},    {'A', 1, "   0.500000E-01   0.997503    "},
      {'A', 100, "    5.00000       0.138879E-10"},  {'B', -100, "    5.00000       0.145823E-10"},
      {'B', -98, "    5.10000       0.392445E-10"},  {'B', -97, "    5.15000       0.638995E-10"},
      {'B', 0, "    10.0000        1.05000    "},    {'B', 97, "    14.8500       0.638992E-10"},
      {'B', 98, "    14.9000       0.392446E-10"},   {'B', 100, "    15.0000       0.145823E-10"},
  };
  for (const auto& c : cases) {
    const SampleRecord record = c.curve == 'A' ? sample_curve_a(c.i) : sample_curve_b(c.i);
    EXPECT_EQ(line_of(record), c.line) << c.curve << " " << c.i;
  }
}

TEST(Curves, RoundAtTheStatedPoints) {
  // x = 0 gives exactly 1; curve B's peak is exactly the single-precision 1.05.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sample_curve_a(0).y), 0x3F800000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sample_curve_b(0).y), 0x3F866666u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sample_curve_a(0).x), 0x00000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sample_curve_a(-100).y), 0x2D7451BDu);  // exp(-25)
}

// Curve B's z is rounded to single precision before the product with 1.05: kept in
// double precision, it would give the last bit of these y in the other direction
// (0x309356b5, 0x313532b0, 0x37e3d8e3), though no printed digit changes.
TEST(Curves, CurveBRoundsItsBellValueBeforeTheProduct) {
  const struct {
    int i;
    std::uint32_t x;
    std::uint32_t y;
  } cases[] = {
      {-91, 0x40AE6666u, 0x309356B6u},
      {-89, 0x40B1999Au, 0x313532AFu},
      {-65, 0x40D80000u, 0x37E3D8E2u},
  };
  for (const auto& c : cases) {
    const SampleRecord record = sample_curve_b(c.i);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(record.x), c.x) << c.i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(record.y), c.y) << c.i;
  }
}

TEST(Curves, CurveAIsSymmetricAndCurveBIsNot) {
  int asymmetric_b = 0;
  for (int i = 1; i <= kLastIndex; ++i) {
    const SampleRecord left = sample_curve_a(-i);
    const SampleRecord right = sample_curve_a(i);
    EXPECT_EQ(left.x, -right.x) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(left.y), std::bit_cast<std::uint32_t>(right.y)) << i;
    if (sample_curve_b(-i).y != sample_curve_b(i).y) {
      ++asymmetric_b;
    }
  }
  // x - 10 comes from the rounded x, so the two sides of curve B differ in places.
  EXPECT_GT(asymmetric_b, 0);
}

TEST(Curves, TheirLinesMakeTheKnownTable) {
  std::string table;
  for (int i = kFirstIndex; i <= kLastIndex; ++i) {
    table += line_of(sample_curve_a(i)) + "\n";
  }
  for (int i = kFirstIndex; i <= kLastIndex; ++i) {
    table += line_of(sample_curve_b(i)) + "\n";
  }
  EXPECT_EQ(table, testing::expected_table());
}

}  // namespace
}  // namespace varnel
