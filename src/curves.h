// The program's own logic: sample the two bell curves and write one record per point;
// its main routine, MAIN__, is the start-up's callee (startup.h), and stops the run through
// the library's s_stop (output_file.h).
#pragma once

namespace varnel {

// One line of the table: the abscissa and the ordinate, both single precision.
struct SampleRecord {
  float x;
  float y;
};

inline constexpr int kFirstIndex = -100;
inline constexpr int kLastIndex = 100;

// Curve A at index i in [-100, 100]: x = i/20, y = exp(-x^2).
SampleRecord sample_curve_a(int i);

// Curve B at index i in [-100, 100]: x = 10 + i/20, y = 1.05 exp(-(x - 10)^2), with
// x - 10 formed from the single-precision x.
SampleRecord sample_curve_b(int i);

// The main routine, which start_program calls: connects unit 8 to "varnel.d", writes curve
// A then curve B, 402 records, disconnects the unit and stops the process with status 0.
// Never returns.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
[[noreturn]] void MAIN__();

}  // namespace varnel
