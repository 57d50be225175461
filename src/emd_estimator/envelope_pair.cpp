#include "emd_estimator/envelope_pair.hpp"

#include <algorithm>
#include <cmath>

#include "emd_estimator/spline.hpp"

namespace {

// The spline's value at sample j on interval i, in the plain spline's order.
inline double Evaluate(const int32_t* __restrict x, const double* __restrict y,
                       const double* __restrict b, const double* __restrict c,
                       const double* __restrict d, int32_t i, int32_t j) {
  const double dx = static_cast<double>(j - x[i]);
  return ((y[i] + b[i] * dx) + (c[i] * dx) * dx) + ((d[i] * dx) * dx) * dx;
}

}  // namespace

void EnvelopePair::Side::reserve(std::size_t knots) {
  if (x.size() >= knots) return;
  x.resize(knots);
  for (auto* v : {&y, &h, &span2, &alpha, &mu, &z, &b, &c, &d}) v->resize(knots);
}

void EnvelopePair::reserve(int32_t n) {
  const auto knots = static_cast<std::size_t>(std::max(n, 0)) + 4;
  lower_.reserve(knots);
  upper_.reserve(knots);
}

// Widths, doubled spans and right-hand sides; independent per knot, so these
// loops vectorise. False when an interior width is zero.
bool EnvelopePair::Side::widths_and_rhs() {
  const int32_t* __restrict px = x.data();
  const double* __restrict py = y.data();
  double* __restrict ph = h.data();
  double* __restrict ps = span2.data();
  double* __restrict pa = alpha.data();
  int32_t zero_widths = 0;
  for (int32_t i = 0; i <= K - 2; ++i) {
    ph[i] = static_cast<double>(px[i + 1] - px[i]);
    zero_widths += (i >= 1) & (px[i + 1] == px[i]);
  }
  if (zero_widths != 0) return false;
  for (int32_t i = 1; i <= K - 2; ++i) {
    const double s = static_cast<double>(px[i + 1] - px[i - 1]);
    ps[i] = static_cast<double>(2 * (px[i + 1] - px[i - 1]));
    pa[i] = (3.0 * (ph[i] * py[i - 1] + (ph[i - 1] * py[i + 1] - s * py[i]))) / (ph[i - 1] * ph[i]);
  }
  return true;
}

// b and d from the solved c; independent per knot.
void EnvelopePair::Side::coefficients() {
  const double* __restrict py = y.data();
  const double* __restrict ph = h.data();
  const double* __restrict pc = c.data();
  double* __restrict pb = b.data();
  double* __restrict pd = d.data();
  for (int32_t i = 0; i <= K - 2; ++i) {
    pb[i] = (py[i + 1] - py[i]) / ph[i] - ((2.0 * pc[i] + pc[i + 1]) * ph[i]) / 3.0;
    pd[i] = (pc[i + 1] - pc[i]) / (3.0 * ph[i]);
  }
}

void EnvelopePair::Side::find_start(int32_t N) {
  int32_t i = 0;
  for (int32_t moves = 0; moves < N && i < K - 2 && x[i + 1] < 0; ++moves) ++i;
  start = i;
}

namespace {

// One step of the forward sweep of a natural spline.
inline void SweepStep(const double* h, const double* span2, const double* alpha, double* mu,
                      double* z, int32_t i) {
  const double l = span2[i] - mu[i - 1] * h[i - 1];
  mu[i] = h[i] / l;
  z[i] = (alpha[i] - z[i - 1] * h[i - 1]) / l;
}

}  // namespace

bool EnvelopePair::prepare(std::span<const int32_t> min_x, std::span<const double> min_y,
                           std::span<const int32_t> max_x, std::span<const double> max_y,
                           int32_t N, int32_t a, int32_t b, bool two_per_side) {
  const auto n_min = static_cast<int32_t>(min_x.size());
  const auto n_max = static_cast<int32_t>(max_x.size());
  if (two_per_side) {
    lower_.K = Mirror2Knots(n_min, min_x.data(), min_y.data(), N, a, b, lower_.x.data(),
                            lower_.y.data());
    upper_.K = Mirror2Knots(n_max, max_x.data(), max_y.data(), N, a, b, upper_.x.data(),
                            upper_.y.data());
  } else {
    lower_.K = MirrorKnots(n_min, min_x.data(), min_y.data(), N, lower_.x.data(), lower_.y.data());
    upper_.K = MirrorKnots(n_max, max_x.data(), max_y.data(), N, upper_.x.data(), upper_.y.data());
  }
  if (!lower_.widths_and_rhs() || !upper_.widths_and_rhs()) return false;

  // The sweeps are serial chains; running the two envelopes' chains in one
  // loop lets their latencies overlap.
  Side& L = lower_;
  Side& U = upper_;
  L.mu[0] = L.z[0] = U.mu[0] = U.z[0] = 0.0;
  const int32_t common = std::min(L.K, U.K) - 2;
  for (int32_t i = 1; i <= common; ++i) {
    SweepStep(L.h.data(), L.span2.data(), L.alpha.data(), L.mu.data(), L.z.data(), i);
    SweepStep(U.h.data(), U.span2.data(), U.alpha.data(), U.mu.data(), U.z.data(), i);
  }
  Side& longer = (L.K > U.K) ? L : U;
  for (int32_t i = common + 1; i <= longer.K - 2; ++i) {
    SweepStep(longer.h.data(), longer.span2.data(), longer.alpha.data(), longer.mu.data(),
              longer.z.data(), i);
  }

  // Back substitution from each list's own end, again side by side.
  L.z[L.K - 1] = L.c[L.K - 1] = 0.0;
  U.z[U.K - 1] = U.c[U.K - 1] = 0.0;
  for (int32_t t = 0; t <= common; ++t) {
    const int32_t il = L.K - 2 - t;
    const int32_t iu = U.K - 2 - t;
    L.c[il] = L.z[il] - L.mu[il] * L.c[il + 1];
    U.c[iu] = U.z[iu] - U.mu[iu] * U.c[iu + 1];
  }
  for (int32_t i = longer.K - 3 - common; i >= 0; --i) {
    longer.c[i] = longer.z[i] - longer.mu[i] * longer.c[i + 1];
  }

  L.coefficients();
  U.coefficients();
  L.find_start(N);
  U.find_start(N);
  return true;
}

SiftCounts EnvelopePair::subtract_mean(double* __restrict h, int32_t N) const {
  const Side& L = lower_;
  const Side& U = upper_;
  const int32_t *lx = L.x.data(), *ux = U.x.data();
  const double *ly = L.y.data(), *lb = L.b.data(), *lc = L.c.data(), *ld = L.d.data();
  const double *uy = U.y.data(), *ub = U.b.data(), *uc = U.c.data(), *ud = U.d.data();
  int32_t il = L.start;
  int32_t iu = U.start;
  int32_t at_or_above_03 = 0;
  int32_t above_005 = 0;
  bool nan = false;
  for (int32_t m = 0; m < N; ++m) {
    const double lo = Evaluate(lx, ly, lb, lc, ld, il, m);
    const double up = Evaluate(ux, uy, ub, uc, ud, iu, m);
    nan |= (lo != lo) | (up != up);
    const double mean = 0.5 * (lo + up);
    h[m] = h[m] - mean;
    const double amp = 0.5 * (up - lo);
    const double r = std::fabs(mean / amp);
    at_or_above_03 += (r >= 0.3);
    above_005 += (r > 0.05);
    // A sample on a knot belongs to the interval ending there. The last knot
    // lies at or beyond N, so the walk never steps past the last interval.
    il += (m == lx[il + 1]);
    iu += (m == ux[iu + 1]);
  }
  return {at_or_above_03, above_005, nan};
}
