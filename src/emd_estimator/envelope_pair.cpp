#include "emd_estimator/envelope_pair.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
  for (auto* v : {&y, &h_b, &alpha_z, &mu_d, &c}) v->resize(knots);
}

void EnvelopePair::reserve(int32_t n) {
  // Minima and maxima alternate, so neither kind has more than (n - 1) / 2
  // entries; four mirrored knots come on top.
  const auto knots = static_cast<std::size_t>(std::max(n, 0)) / 2 + 5;
  lower_.reserve(knots);
  upper_.reserve(knots);
}

// Widths and right-hand sides; independent per knot, so these loops
// vectorise. False when an interior width is zero.
bool EnvelopePair::Side::widths_and_rhs() {
  const int32_t* __restrict px = x.data();
  const double* __restrict py = y.data();
  double* __restrict ph = h_b.data();
  double* __restrict pa = alpha_z.data();
  int32_t zero_widths = 0;
  for (int32_t i = 0; i <= K - 2; ++i) {
    ph[i] = static_cast<double>(px[i + 1] - px[i]);
    zero_widths += (i >= 1) & (px[i + 1] == px[i]);
  }
  if (zero_widths != 0) return false;
  for (int32_t i = 1; i <= K - 2; ++i) {
    const double s = static_cast<double>(px[i + 1] - px[i - 1]);
    pa[i] = (3.0 * (ph[i] * py[i - 1] + (ph[i - 1] * py[i + 1] - s * py[i]))) / (ph[i - 1] * ph[i]);
  }
  return true;
}

// b over h and d over mu, from the solved c; independent per knot.
void EnvelopePair::Side::coefficients() {
  const double* __restrict py = y.data();
  const double* __restrict pc = c.data();
  double* hb = h_b.data();
  double* mud = mu_d.data();
  for (int32_t i = 0; i <= K - 2; ++i) {
    const double h = hb[i];
    hb[i] = (py[i + 1] - py[i]) / h - ((2.0 * pc[i] + pc[i + 1]) * h) / 3.0;
    mud[i] = (pc[i + 1] - pc[i]) / (3.0 * h);
  }
}

void EnvelopePair::Side::find_start(int32_t N) {
  int32_t i = 0;
  for (int32_t moves = 0; moves < N && i < K - 2 && x[i + 1] < 0; ++moves) ++i;
  start = i;
}

namespace {

// One step of the forward sweep of a natural spline; z overwrites alpha.
inline void SweepStep(const int32_t* x, const double* h, double* alpha_z, double* mu,
                      int32_t i) {
  const double l = static_cast<double>(2 * (x[i + 1] - x[i - 1])) - mu[i - 1] * h[i - 1];
  mu[i] = h[i] / l;
  alpha_z[i] = (alpha_z[i] - alpha_z[i - 1] * h[i - 1]) / l;
}

}  // namespace

void EnvelopePair::Side::solve(int32_t N) {
  mu_d[0] = alpha_z[0] = 0.0;
  for (int32_t i = 1; i <= K - 2; ++i) {
    SweepStep(x.data(), h_b.data(), alpha_z.data(), mu_d.data(), i);
  }
  c[K - 1] = 0.0;
  for (int32_t i = K - 2; i >= 0; --i) c[i] = alpha_z[i] - mu_d[i] * c[i + 1];
  coefficients();
  find_start(N);
}

bool EnvelopePair::prepare(std::span<const int32_t> min_x, std::span<const double> min_y,
                           std::span<const int32_t> max_x, std::span<const double> max_y,
                           int32_t N, int32_t a, int32_t b, bool two_per_side, int32_t threads) {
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

  Side& L = lower_;
  Side& U = upper_;
  if (threads > 1) {
    // The divisions of the two solves are what bounds them; on two cores
    // each gets a divider of its own.
    int32_t zero_widths = 0;
#pragma omp parallel for num_threads(2) schedule(static, 1) reduction(+ : zero_widths)
    for (int32_t side = 0; side < 2; ++side) {
      Side& s = side == 0 ? L : U;
      if (s.widths_and_rhs()) {
        s.solve(N);
      } else {
        ++zero_widths;
      }
    }
    return zero_widths == 0;
  }

  if (!L.widths_and_rhs() || !U.widths_and_rhs()) return false;
  // On one core the two sweeps' serial chains run in one loop so their
  // latencies overlap.
  L.mu_d[0] = L.alpha_z[0] = U.mu_d[0] = U.alpha_z[0] = 0.0;
  const int32_t common = std::min(L.K, U.K) - 2;
  for (int32_t i = 1; i <= common; ++i) {
    SweepStep(L.x.data(), L.h_b.data(), L.alpha_z.data(), L.mu_d.data(), i);
    SweepStep(U.x.data(), U.h_b.data(), U.alpha_z.data(), U.mu_d.data(), i);
  }
  Side& longer = (L.K > U.K) ? L : U;
  for (int32_t i = common + 1; i <= longer.K - 2; ++i) {
    SweepStep(longer.x.data(), longer.h_b.data(), longer.alpha_z.data(), longer.mu_d.data(), i);
  }

  // Back substitution from each list's own end, again side by side.
  const auto back = [](Side& side, int32_t i) {
    side.c[i] = side.alpha_z[i] - side.mu_d[i] * side.c[i + 1];
  };
  L.c[L.K - 1] = 0.0;
  U.c[U.K - 1] = 0.0;
  for (int32_t t = 0; t <= common; ++t) {
    back(L, L.K - 2 - t);
    back(U, U.K - 2 - t);
  }
  for (int32_t i = longer.K - 3 - common; i >= 0; --i) back(longer, i);

  L.coefficients();
  U.coefficients();
  L.find_start(N);
  U.find_start(N);
  return true;
}

namespace {

typedef double Vec4 __attribute__((vector_size(32)));
typedef int64_t Mask4 __attribute__((vector_size(32)));

inline Vec4 Abs4(Vec4 v) { return reinterpret_cast<Vec4>(reinterpret_cast<Mask4>(v) & INT64_MAX); }

struct Coefficients {
  const int32_t* x;
  const double *y, *b, *c, *d;
};

struct Tally {
  int32_t at_or_above_03 = 0;
  int32_t above_005 = 0;
  bool nan = false;
};

// The mean subtraction and ratio tests for one sample, given both envelopes.
inline void SubtractOne(double lo, double up, double& h, Tally& t) {
  t.nan |= (lo != lo) | (up != up);
  const double mean = 0.5 * (lo + up);
  h = h - mean;
  const double amp = 0.5 * (up - lo);
  const double r = std::fabs(mean / amp);
  t.at_or_above_03 += (r >= 0.3);
  t.above_005 += (r > 0.05);
}

// Dense knots: a branch-free walk that steps each envelope to its next
// interval after the sample on the interval's right knot.
__attribute__((target_clones("avx2", "default"))) void SubtractDense(
    Coefficients L, Coefficients U, int32_t il, int32_t iu, double* __restrict h, int32_t from,
    int32_t to, Tally& tally) {
  Tally t;
  for (int32_t m = from; m < to; ++m) {
    const double lo = Evaluate(L.x, L.y, L.b, L.c, L.d, il, m);
    const double up = Evaluate(U.x, U.y, U.b, U.c, U.d, iu, m);
    SubtractOne(lo, up, h[m], t);
    // The last knot lies at or beyond N, so the walk never steps past the
    // last interval.
    il += (m == L.x[il + 1]);
    iu += (m == U.x[iu + 1]);
  }
  tally = t;
}

// Sparse knots: runs of samples on which neither envelope changes interval,
// four samples at a time. The last group of a run is masked to the run, so
// lanes past it keep their h and their counts; it is only taken where all
// four lanes lie inside this call's samples.
__attribute__((target_clones("avx2", "default"))) void SubtractRuns(
    Coefficients L, Coefficients U, int32_t il, int32_t iu, double* __restrict h, int32_t from,
    int32_t to, Tally& tally) {
  Tally t;
  Mask4 at_or_above_03 = {0, 0, 0, 0};
  Mask4 above_005 = {0, 0, 0, 0};
  Mask4 nan = {0, 0, 0, 0};
  const Vec4 steps = {0.0, 1.0, 2.0, 3.0};
  const Mask4 lanes = {0, 1, 2, 3};
  int32_t m = from;
  while (m < to) {
    const int32_t last = std::min(std::min(L.x[il + 1], U.x[iu + 1]), to - 1);
    const double ly = L.y[il], lb = L.b[il], lc = L.c[il], ld = L.d[il];
    const double uy = U.y[iu], ub = U.b[iu], uc = U.c[iu], ud = U.d[iu];
    // Sample offsets from each interval's left knot are small integers, so
    // adding 0..3 to the first one is exact.
    const int32_t lx = L.x[il];
    const int32_t ux = U.x[iu];
    const auto group = [&](int32_t at, const Mask4& inside) {
      const Vec4 dl = static_cast<double>(at - lx) + steps;
      const Vec4 du = static_cast<double>(at - ux) + steps;
      const Vec4 lo = ((ly + lb * dl) + (lc * dl) * dl) + ((ld * dl) * dl) * dl;
      const Vec4 up = ((uy + ub * du) + (uc * du) * du) + ((ud * du) * du) * du;
      nan |= ((lo != lo) | (up != up)) & inside;
      const Vec4 mean = 0.5 * (lo + up);
      Vec4 hv;
      std::memcpy(&hv, h + at, sizeof hv);
      const Mask4 kept = reinterpret_cast<Mask4>(hv) & ~inside;
      const Mask4 updated = reinterpret_cast<Mask4>(hv - mean) & inside;
      hv = reinterpret_cast<Vec4>(kept | updated);
      std::memcpy(h + at, &hv, sizeof hv);
      const Vec4 r = Abs4(mean / (0.5 * (up - lo)));
      at_or_above_03 -= (r >= 0.3) & inside;
      above_005 -= (r > 0.05) & inside;
    };
    const Mask4 all = {-1, -1, -1, -1};
    for (; m + 3 <= last; m += 4) group(m, all);
    // The run's last samples as one masked group, where it fits this call.
    if (m <= last && m + 3 < to) {
      group(m, lanes <= static_cast<int64_t>(last - m));
      m = last + 1;
    }
    for (; m <= last; ++m) {
      SubtractOne(Evaluate(L.x, L.y, L.b, L.c, L.d, il, m),
                  Evaluate(U.x, U.y, U.b, U.c, U.d, iu, m), h[m], t);
    }
    m = last + 1;
    il += (last == L.x[il + 1]);
    iu += (last == U.x[iu + 1]);
  }
  for (int lane = 0; lane < 4; ++lane) {
    t.at_or_above_03 += static_cast<int32_t>(at_or_above_03[lane]);
    t.above_005 += static_cast<int32_t>(above_005[lane]);
    t.nan |= nan[lane] != 0;
  }
  tally = t;
}

}  // namespace

int32_t EnvelopePair::Side::interval_at(int32_t m) const {
  // The walk steps past every interior knot before m.
  const int32_t* first = x.data() + start + 1;
  const int32_t* last = x.data() + std::max(K - 1, start + 1);
  return start + static_cast<int32_t>(std::lower_bound(first, last, m) - first);
}

SiftCounts EnvelopePair::subtract_mean(double* h, int32_t N, int32_t chunks) const {
  const Coefficients L{lower_.x.data(), lower_.y.data(), lower_.h_b.data(), lower_.c.data(),
                       lower_.mu_d.data()};
  const Coefficients U{upper_.x.data(), upper_.y.data(), upper_.h_b.data(), upper_.c.data(),
                       upper_.mu_d.data()};
  // Runs pay off once they average two samples or more.
  const bool runs = static_cast<int64_t>(N) >= 2 * (static_cast<int64_t>(lower_.K) + upper_.K);
  // Samples are independent and the tallies are integer counts, so chunks of
  // the signal may run on any thread in any order.
  int32_t at_or_above_03 = 0;
  int32_t above_005 = 0;
  int32_t nan = 0;
#pragma omp parallel for num_threads(chunks) schedule(static, 1) \
    reduction(+ : at_or_above_03, above_005, nan) if (chunks > 1)
  for (int32_t chunk = 0; chunk < chunks; ++chunk) {
    const auto from = static_cast<int32_t>(static_cast<int64_t>(N) * chunk / chunks);
    const auto to = static_cast<int32_t>(static_cast<int64_t>(N) * (chunk + 1) / chunks);
    const int32_t il = lower_.interval_at(from);
    const int32_t iu = upper_.interval_at(from);
    Tally t;
    if (runs) {
      SubtractRuns(L, U, il, iu, h, from, to, t);
    } else {
      SubtractDense(L, U, il, iu, h, from, to, t);
    }
    at_or_above_03 += t.at_or_above_03;
    above_005 += t.above_005;
    nan += t.nan ? 1 : 0;
  }
  return {at_or_above_03, above_005, nan != 0};
}
