#include "hig/hig.hpp"

#include <cmath>

double hig_estimator::gen_hig(const double* w, int32_t N) {
  profile_.resize(static_cast<std::size_t>(N) + 1);
  double* p = profile_.data();

  // Profile: running sum of the mean-removed samples; the mean's summation
  // order is part of the result.
  p[0] = 0.0;
  double sum = 0.0;
  for (int32_t i = 0; i < N; ++i) {
    sum = w[i] + sum;
    p[i + 1] = w[i];
  }
  const double mean = sum / static_cast<double>(N);
  for (int32_t i = 1; i <= N; ++i) p[i] = p[i] - mean;
  for (int32_t i = 1; i <= N; ++i) p[i] = p[i - 1] + p[i];

  const int32_t kmax = N / 15;
  int32_t n = 0;
  double sx = 0.0;
  double sy = 0.0;
  double sxy = 0.0;
  double sxx = 0.0;
  const double span = static_cast<double>(N - 1);
  for (int32_t k = 1; k <= kmax; ++k) {
    const double dk = static_cast<double>(k);
    double lsum = 0.0;
    for (int32_t m = 1; m <= k; ++m) {
      const int32_t nm = (N - m) / k;
      double lm = 0.0;
      for (int32_t j = 1; j <= nm; ++j) lm = std::fabs(p[m + j * k] - p[m + (j - 1) * k]) + lm;
      lsum = lsum + (span / (static_cast<double>(nm) * (dk * dk))) * lm;
    }
    const double lk = lsum / dk;
    const double y = (lk == 0.0) ? 0.0 : std::log(lk);
    const double x = std::log(dk);
    sx = sx + x;
    sy = sy + y;
    sxy = x * y + sxy;
    sxx = x * x + sxx;
    n = n + 1;
  }

  const double dn = static_cast<double>(n);
  return (sxy - (sx * sy) / dn) / (sxx - (sx * sx) / dn);
}
