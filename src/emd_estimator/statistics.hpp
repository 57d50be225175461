// Summary statistics over arrays of doubles. Sums start at 0 and run in
// increasing index order. Only Variance and LinReg serve a caller of the
// library (hurst_emd); the others stay as the decomposer's documented
// helpers, which the tests check.
#pragma once

#include <cstdint>

namespace vardel::detail {

double Mean(const double* v, int32_t n);
// Population variance, sum of squares over n minus the squared mean; not
// clamped at 0.
double Variance(const double* v, int32_t n);
// Max, Min and MaxAbs read v[0] whatever n is: n >= 1. A later equal value
// never replaces an earlier one; a NaN at position 0 stays the result.
double Max(const double* v, int32_t n);
double Min(const double* v, int32_t n);
double MaxAbs(const double* v, int32_t n);
// Least-squares slope of y against x.
double LinReg(const double* x, const double* y, int32_t n);

}  // namespace vardel::detail
