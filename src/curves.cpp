/*
 * Each point is computed and written in the same loop step, so no table is kept in memory. The
 * samplers depend on the index alone, while MAIN__ must open the unit before the first record and
 * close it before stopping.
 */
#include "curves.h"

#include <cmath>

#include "output_file.h"

namespace varnel {
namespace {

constexpr float kFive = 5.0F;
constexpr float kHundred = 100.0F;
constexpr float kTen = 10.0F;
constexpr float kScaleB = 1.05F;  // the single-precision 1.05: 1.0499999523162842
constexpr int kOutputUnit = 8;

constexpr olist kOpenRequest{0, kOutputUnit, "varnel.d", "unknown", {}, "formatted", 0, {}};
constexpr cilist kWriteCurveA{0, kOutputUnit, 0, "(2G15.6)", 0};
constexpr cilist kWriteCurveB{0, kOutputUnit, 0, "(2G15.6)", 0};
constexpr cllist kCloseRequest{0, kOutputUnit, {}};

// Single-precision constants and values enter the double-precision steps exactly.
constexpr double widen(float value) { return static_cast<double>(value); }

// i * 5 / 100 in double precision, before any rounding to single precision.
double offset_of(int i) { return static_cast<double>(i) * widen(kFive) / widen(kHundred); }

// One record is one statement: s_wsfe starts it, each do_fio hands over one float, and e_wsfe ends
// it.
void write_record(const cilist& request, const SampleRecord& record) {
  s_wsfe(request);
  do_fio(1, &record.x, sizeof record.x);
  do_fio(1, &record.y, sizeof record.y);
  e_wsfe();
}

}  // namespace

SampleRecord sample_curve_a(int i) {
  const auto x = static_cast<float>(offset_of(i));
  // The square comes from the rounded x, so y matches the x written: i = 10 gives x = 0.5 and y =
  // exp(-0.25), about 0.7788.
  const double square = widen(x) * widen(x);
  return {x, static_cast<float>(std::exp(-square))};
}

SampleRecord sample_curve_b(int i) {
  const auto x = static_cast<float>(offset_of(i) + widen(kTen));
  const double distance = widen(x) - widen(kTen);
  // Rounding z to single precision before scaling can affect y's last bits.
  const auto z = static_cast<float>(std::exp(-(distance * distance)));
  return {x, static_cast<float>(widen(z) * widen(kScaleB))};
}

void MAIN__() {
  f_open(kOpenRequest);
  for (int i = kFirstIndex; i <= kLastIndex; ++i) {
    write_record(kWriteCurveA, sample_curve_a(i));
  }
  for (int i = kFirstIndex; i <= kLastIndex; ++i) {
    write_record(kWriteCurveB, sample_curve_b(i));
  }
  f_clos(kCloseRequest);
  s_stop("", 0);
}

}  // namespace varnel
