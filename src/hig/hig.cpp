#include "hig/hig.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/vectors.hpp"

namespace vardel::detail {

namespace {

// p[0] = 0 and p[i] = running sum of the mean-removed w[0..i-1]; the mean's
// summation order is part of the result.
void BuildProfile(const double* w, int32_t N, double* p) {
  p[0] = 0.0;
  double sum = 0.0;
  for (int32_t i = 0; i < N; ++i) {
    sum = w[i] + sum;
    p[i + 1] = w[i];
  }
  const double mean = sum / static_cast<double>(N);
  for (int32_t i = 1; i <= N; ++i) p[i] = p[i] - mean;
  for (int32_t i = 1; i <= N; ++i) p[i] = p[i - 1] + p[i];
}

// Least-squares fit of ln L(k) against ln k, with the products of sums
// divided by the count.
class SlopeFit {
 public:
  void add(int32_t k, double lk) {
    const double y = (lk == 0.0) ? 0.0 : std::log(lk);
    const double x = std::log(static_cast<double>(k));
    sx_ = sx_ + x;
    sy_ = sy_ + y;
    sxy_ = x * y + sxy_;
    sxx_ = x * x + sxx_;
    n_ = n_ + 1;
  }
  double slope() const {
    const double dn = static_cast<double>(n_);
    return (sxy_ - (sx_ * sy_) / dn) / (sxx_ - (sx_ * sx_) / dn);
  }

 private:
  int32_t n_ = 0;
  double sx_ = 0.0, sy_ = 0.0, sxy_ = 0.0, sxx_ = 0.0;
};

// Higuchi's normalisation (N - 1) / (nm * k * k), formed as k*k first.
inline double Normalisation(int32_t N, int32_t nm, int32_t k) {
  const double dk = static_cast<double>(k);
  return static_cast<double>(N - 1) / (static_cast<double>(nm) * (dk * dk));
}

// Sums, for one lag k and the offsets m = first+1 .. first+Lanes*Blocks,
// the steps |p[m + j k] - p[m + (j - 1) k]| for j = 1 .. steps into
// lengths[m - 1], with V a vector of Lanes doubles. The offsets of one step
// are contiguous in the profile, so they advance together in vector lanes
// while each lane keeps its own sum in j order.
template <typename V, int Blocks>
inline void AccumulateLanes(const double* p, int32_t k, int32_t steps, int32_t first,
                            double* lengths) {
  constexpr std::ptrdiff_t kLanes = sizeof(V) / sizeof(double);
  V acc[Blocks];
  V prev[Blocks];
  const double* column = p + 1 + first;
  for (std::ptrdiff_t b = 0; b < Blocks; ++b) {
    acc[b] = Load<V>(lengths + first + kLanes * b);
    prev[b] = Load<V>(column + kLanes * b);
  }
  for (int32_t j = 1; j <= steps; ++j) {
    const double* current = column + static_cast<std::ptrdiff_t>(j) * k;
    for (std::ptrdiff_t b = 0; b < Blocks; ++b) {
      const V now = Load<V>(current + kLanes * b);
      acc[b] = Abs(now - prev[b]) + acc[b];
      prev[b] = now;
    }
  }
  for (std::ptrdiff_t b = 0; b < Blocks; ++b) {
    std::memcpy(lengths + first + kLanes * b, &acc[b], sizeof acc[b]);
  }
}

// Run through RunKernel, which builds it with and without AVX2: every
// offset of lag k, `Wide` vectors of V side by side so that their additions
// overlap, then the rest. Each lane keeps its own sum in j order, so the
// grouping changes no bit.
template <typename V, int Wide>
inline void AccumulateSteps(const double* p, int32_t k, int32_t steps, double* lengths) {
  constexpr int32_t kLanes = sizeof(V) / sizeof(double);
  int32_t first = 0;
  for (; first + kLanes * (Wide - 1) < k; first += kLanes * Wide) {
    AccumulateLanes<V, Wide>(p, k, steps, first, lengths);
  }
  // The last lanes may run past offset k: the profile and the lengths carry
  // padding for them, and their sums are never read.
  while (first < k) {
    const int32_t blocks = (k - first + kLanes - 1) / kLanes;
    if (blocks == 1) AccumulateLanes<V, 1>(p, k, steps, first, lengths);
    if (blocks == 2) AccumulateLanes<V, 2>(p, k, steps, first, lengths);
    if (blocks == 3) AccumulateLanes<V, 3>(p, k, steps, first, lengths);
    if (blocks >= 4) AccumulateLanes<V, 4>(p, k, steps, first, lengths);
    first += kLanes * std::min(blocks, 4);
  }
}

// Vectors side by side in AccumulateSteps. With AVX2, four of four lanes:
// the sums and the previous steps take eight of its sixteen registers. On
// the baseline, four of two lanes (SSE registers): four-lane vectors there
// are split by the compiler through the stack and measured no faster than
// the plain loops (89.5 against 88.7 us a window of 2048 samples); two-lane
// ones measured 44.1 us four wide, 44.8 six wide and 48.0 eight wide.
constexpr int kVectorWide = 4;
constexpr int kBaselineWide = 4;

}  // namespace

double hig_estimator::gen_hig(const double* w, int32_t N) {
  return kernel_ == Kernel::plain ? slope_plain(w, N) : slope_fast(w, N);
}

double hig_estimator::slope_plain(const double* w, int32_t N) {
  profile_.resize(static_cast<std::size_t>(N) + 1);
  double* p = profile_.data();
  BuildProfile(w, N, p);

  SlopeFit fit;
  const int32_t kmax = N / 15;
  for (int32_t k = 1; k <= kmax; ++k) {
    double lsum = 0.0;
    for (int32_t m = 1; m <= k; ++m) {
      const int32_t nm = (N - m) / k;
      double lm = 0.0;
      for (int32_t j = 1; j <= nm; ++j) lm = std::fabs(p[m + j * k] - p[m + (j - 1) * k]) + lm;
      lsum = lsum + Normalisation(N, nm, k) * lm;
    }
    fit.add(k, lsum / static_cast<double>(k));
  }
  return fit.slope();
}

double hig_estimator::slope_fast(const double* w, int32_t N) {
  constexpr std::size_t kLanePadding = 4;
  profile_.resize(static_cast<std::size_t>(N) + 1 + kLanePadding);
  double* p = profile_.data();
  BuildProfile(w, N, p);
  for (std::size_t i = 0; i < kLanePadding; ++i) p[static_cast<std::size_t>(N) + 1 + i] = 0.0;

  // Curve lengths of every lag and offset first, lag k's k offsets from
  // row_start(k) on; then the per-lag sums, whose serial additions run four
  // lags side by side.
  const int32_t kmax = N / 15;
  const auto row_start = [](int32_t k) {
    return static_cast<std::size_t>(k - 1) * static_cast<std::size_t>(k) / 2;
  };
  lengths_.resize(row_start(kmax + 1) + kLanePadding);
  std::vector<double>& norms = norms_;
  norms.resize(2 * static_cast<std::size_t>(kmax) + 2);
  std::vector<int32_t>& long_offsets = long_offsets_;
  long_offsets.resize(static_cast<std::size_t>(kmax) + 1);
  for (int32_t k = 1; k <= kmax; ++k) {
    double* lengths = lengths_.data() + row_start(k);
    // (N - m) / k takes at most two values over m = 1 .. k: the offsets up to
    // m_long have one step more than the rest.
    const int32_t steps = (N - k) / k;
    const int32_t m_long = N - k * (steps + 1);
    for (int32_t m = 0; m < k; ++m) lengths[m] = 0.0;
    if (kernel_ == Kernel::vector) {
      RunKernel(kernel_, [&] { AccumulateSteps<Vec4, kVectorWide>(p, k, steps, lengths); });
    } else {
      RunKernel(kernel_, [&] { AccumulateSteps<Vec2, kBaselineWide>(p, k, steps, lengths); });
    }
    for (int32_t m = 1; m <= m_long; ++m) {
      const int32_t j = steps + 1;
      lengths[m - 1] = std::fabs(p[m + j * k] - p[m + (j - 1) * k]) + lengths[m - 1];
    }
    long_offsets[k] = m_long;
    const auto at = 2 * static_cast<std::size_t>(k);
    norms[at] = Normalisation(N, steps, k);
    norms[at + 1] = Normalisation(N, steps + 1, k);
  }

  // One lag's running sum over its offsets, in offset order.
  struct LagSum {
    const double* lengths;
    double short_norm, long_norm;
    int32_t m_long;
    double sum;
    void add(int32_t m) { sum = sum + ((m <= m_long) ? long_norm : short_norm) * lengths[m - 1]; }
  };
  const auto lag = [&](int32_t k) {
    const auto at = 2 * static_cast<std::size_t>(k);
    return LagSum{lengths_.data() + row_start(k), norms[at], norms[at + 1], long_offsets[k], 0.0};
  };
  SlopeFit fit;
  int32_t k = 1;
  for (; k + 3 <= kmax; k += 4) {
    LagSum a = lag(k), b = lag(k + 1), c = lag(k + 2), d = lag(k + 3);
    for (int32_t m = 1; m <= k; ++m) {
      a.add(m);
      b.add(m);
      c.add(m);
      d.add(m);
    }
    b.add(k + 1);
    c.add(k + 1);
    c.add(k + 2);
    d.add(k + 1);
    d.add(k + 2);
    d.add(k + 3);
    fit.add(k, a.sum / static_cast<double>(k));
    fit.add(k + 1, b.sum / static_cast<double>(k + 1));
    fit.add(k + 2, c.sum / static_cast<double>(k + 2));
    fit.add(k + 3, d.sum / static_cast<double>(k + 3));
  }
  for (; k <= kmax; ++k) {
    LagSum a = lag(k);
    for (int32_t m = 1; m <= k; ++m) a.add(m);
    fit.add(k, a.sum / static_cast<double>(k));
  }
  return fit.slope();
}

}  // namespace vardel::detail
