/*
 * Computes means, extremes and a regression slope by plain loops over caller-owned arrays, keeping
 * no state between calls.
 */
#include "emd_estimator/statistics.hpp"

#include <cmath>

namespace vardel::detail {

double Mean(const double* v, int32_t n) {
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum = v[i] + sum;
  return sum / static_cast<double>(n);
}

// Takes two passes, one for the mean and one for the squares. For 1 and 3 the result is 10 / 2 - 4
// = 1.
double Variance(const double* v, int32_t n) {
  const double m = Mean(v, n);
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) s = v[i] * v[i] + s;
  return s / static_cast<double>(n) - m * m;
}

double Max(const double* v, int32_t n) {
  double r = v[0];
  for (int32_t i = 1; i < n; ++i) {
    // A NaN here compares false and is passed over.
    if (v[i] > r) r = v[i];
  }
  return r;
}

double Min(const double* v, int32_t n) {
  double r = v[0];
  for (int32_t i = 1; i < n; ++i) {
    if (v[i] < r) r = v[i];
  }
  return r;
}

double MaxAbs(const double* v, int32_t n) {
  double r = std::fabs(v[0]);
  for (int32_t i = 1; i < n; ++i) {
    if (std::fabs(v[i]) > r) r = std::fabs(v[i]);
  }
  return r;
}

double LinReg(const double* x, const double* y, int32_t n) {
  double sxy = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  double sxx = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    sxy = x[i] * y[i] + sxy;
    sx = x[i] + sx;
    sy = y[i] + sy;
    sxx = x[i] * x[i] + sxx;
  }
  const double dn = static_cast<double>(n);
  // Points (0, 1), (1, 3), (2, 5) give (39 - 27) / (15 - 9) = 2. The x values must differ, or the
  // divisor is 0.
  return (dn * sxy - sx * sy) / (dn * sxx - sx * sx);
}

}  // namespace vardel::detail
