// Higuchi's curve-length estimator of the fractal dimension of a window's
// profile.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/kernel.hpp"

namespace vardel::detail {

class hig_estimator {
 public:
  // Least-squares slope of ln L(k) against ln k, k = 1 .. N/15, for the
  // profile of w[0..N-1]. NaN when fewer than two lags exist or a sample is
  // not finite; exactly 0 for an all-zero window.
  double gen_hig(const double* w, int32_t N);

  // The code gen_hig runs: the plain loops, one offset at a time, or the
  // fast form, which gives the same bits (DefaultKernel() until set).
  void set_kernel(Kernel kernel) { kernel_ = Supported(kernel); }
  Kernel kernel() const { return kernel_; }

 private:
  double slope_plain(const double* w, int32_t N);
  double slope_fast(const double* w, int32_t N);

  Kernel kernel_ = DefaultKernel();
  // Scratch reused from call to call: the profile, the curve length of
  // every lag and offset, and each lag's two normalisations.
  std::vector<double> profile_;
  std::vector<double> lengths_;
  std::vector<double> norms_;
  std::vector<int32_t> long_offsets_;
};

}  // namespace vardel::detail
