// Higuchi's curve-length estimator of the fractal dimension of a window's
// profile.
#pragma once

#include <cstdint>
#include <vector>

class hig_estimator {
 public:
  // Least-squares slope of ln L(k) against ln k, k = 1 .. N/15, for the
  // profile of w[0..N-1]. NaN when fewer than two lags exist or a sample is
  // not finite; exactly 0 for an all-zero window.
  double gen_hig(const double* w, int32_t N);

 private:
  std::vector<double> profile_;  // reused from call to call
};
