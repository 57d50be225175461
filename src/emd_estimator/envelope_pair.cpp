#include "emd_estimator/envelope_pair.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "emd_estimator/spline.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "emd_estimator/threads.hpp"

namespace vardel::detail {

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
  for (auto* v : {&y, &h_b, &z, &mu_d, &c}) v->resize(knots);
}

void EnvelopePair::reserve(int32_t n) {
  // Minima and maxima alternate, so neither kind has more than (n - 1) / 2
  // entries; four mirrored knots come on top.
  const auto knots = static_cast<std::size_t>(std::max(n, 0)) / 2 + 5;
  lower_.reserve(knots);
  upper_.reserve(knots);
}

namespace {

typedef double Vec4 __attribute__((vector_size(32)));
typedef int64_t Mask4 __attribute__((vector_size(32)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// Helpers that take or return 256-bit vectors are always inlined: a copy
// compiled for the baseline target returns them in memory, where the AVX2
// clones that call it expect a register.
template <typename V, typename T>
__attribute__((always_inline)) inline V Load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V, typename T>
__attribute__((always_inline)) inline void Store(T* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

__attribute__((always_inline)) inline Vec4 ToDouble(Int4 v) {
  return __builtin_convertvector(v, Vec4);
}

// The running values of one forward sweep, carried from knot to knot in
// registers rather than reloaded from the arrays just written: the pivot mu
// and the value z of the previous knot, with its width.
struct Sweep {
  double mu = 0.0;
  double z = 0.0;
  double h = 0.0;
};

// The natural spline's forward sweep of one knot list over knots
// i .. i+3 (all within 1 .. K-2), with the widths h and the right-hand sides
// alpha of those knots formed first, four at a time: they are independent per
// knot, so the serial chain mul -> sub -> div hides them. Writes h, mu and z
// of the four knots; returns a non-zero lane where a width was zero.
__attribute__((always_inline)) inline Mask4 SweepFour(const int32_t* __restrict x,
                                                      const double* __restrict y,
                                                      double* __restrict h, double* __restrict mu,
                                                      double* __restrict z, int32_t i, Sweep& s) {
  const Int4 x_left = Load<Int4>(x + i - 1);
  const Int4 x_mid = Load<Int4>(x + i);
  const Int4 x_right = Load<Int4>(x + i + 1);
  const Vec4 width = ToDouble(x_right - x_mid);
  const Vec4 width_before = ToDouble(x_mid - x_left);
  const Int4 span = x_right - x_left;
  const Vec4 span_d = ToDouble(span);
  const Vec4 doubled = ToDouble(2 * span);
  const Vec4 y_left = Load<Vec4>(y + i - 1);
  const Vec4 y_mid = Load<Vec4>(y + i);
  const Vec4 y_right = Load<Vec4>(y + i + 1);
  const Vec4 alpha =
      (3.0 * (width * y_left + (width_before * y_right - span_d * y_mid))) / (width_before * width);
  Store(h + i, width);
  double m = s.mu, zz = s.z, hp = s.h;
  for (int q = 0; q < 4; ++q) {
    const double l = doubled[q] - m * hp;
    m = width[q] / l;
    zz = (alpha[q] - zz * hp) / l;
    mu[i + q] = m;
    z[i + q] = zz;
    hp = width[q];
  }
  s = {m, zz, hp};
  return width == 0.0;
}

// One knot of the same sweep, for the knots left over by the groups of four.
__attribute__((always_inline)) inline bool SweepOne(const int32_t* __restrict x,
                                                    const double* __restrict y,
                                                    double* __restrict h, double* __restrict mu,
                                                    double* __restrict z, int32_t i, Sweep& s) {
  const double width = static_cast<double>(x[i + 1] - x[i]);
  const double width_before = s.h;
  const double span = static_cast<double>(x[i + 1] - x[i - 1]);
  const double alpha =
      (3.0 * (width * y[i - 1] + (width_before * y[i + 1] - span * y[i]))) / (width_before * width);
  h[i] = width;
  const double l = static_cast<double>(2 * (x[i + 1] - x[i - 1])) - s.mu * s.h;
  s.mu = width / l;
  s.z = (alpha - s.z * s.h) / l;
  mu[i] = s.mu;
  z[i] = s.z;
  s.h = width;
  return width == 0.0;
}

// The back substitution c[i] = z[i] - mu[i] * c[i+1] over knots
// i .. i-3 (going down, i-3 >= 0), c[i+1] carried in a register, then b and d
// of those four knots, four at a time: b over h, d over mu.
__attribute__((always_inline)) inline void BackFour(const double* __restrict y,
                                                    double* __restrict h_b, double* __restrict mu_d,
                                                    const double* __restrict z,
                                                    double* __restrict c, int32_t i,
                                                    double& c_next) {
  // c of the four knots stays in registers for b and d: reloading it as one
  // vector from four scalar stores would stall on store forwarding.
  const double c4 = c_next;
  const double c3 = z[i] - mu_d[i] * c4;
  const double c2 = z[i - 1] - mu_d[i - 1] * c3;
  const double c1 = z[i - 2] - mu_d[i - 2] * c2;
  const double c0 = z[i - 3] - mu_d[i - 3] * c1;
  c_next = c0;
  const int32_t lo = i - 3;
  const Vec4 cl = {c0, c1, c2, c3};
  const Vec4 cr = {c1, c2, c3, c4};
  Store(c + lo, cl);
  const Vec4 hv = Load<Vec4>(h_b + lo);
  const Vec4 yl = Load<Vec4>(y + lo);
  const Vec4 yr = Load<Vec4>(y + lo + 1);
  Store(h_b + lo, (yr - yl) / hv - ((2.0 * cl + cr) * hv) / 3.0);
  Store(mu_d + lo, (cr - cl) / (3.0 * hv));
}

__attribute__((always_inline)) inline void BackOne(const double* __restrict y,
                                                   double* __restrict h_b, double* __restrict mu_d,
                                                   const double* __restrict z, double* __restrict c,
                                                   int32_t i, double& c_next) {
  const double ci = z[i] - mu_d[i] * c_next;
  c[i] = ci;
  const double h = h_b[i];
  h_b[i] = (y[i + 1] - y[i]) / h - ((2.0 * ci + c_next) * h) / 3.0;
  mu_d[i] = (c_next - ci) / (3.0 * h);
  c_next = ci;
}

}  // namespace

// The arrays of one knot list's solve.
struct KnotArrays {
  int32_t K;
  const int32_t* x;
  const double* y;
  double* h_b;   // widths, then the coefficients b
  double* mu_d;  // sweep factors mu, then the coefficients d
  double* z;
  double* c;
};

namespace {

// The pieces of one list's solve, for running one list alone or two side by
// side so that their chains' latencies overlap.
struct Solver {
  KnotArrays a;
  Sweep sweep;
  Mask4 zero = {0, 0, 0, 0};
  int32_t i = 1;     // next knot of the sweep
  int32_t back = 0;  // next knot of the back substitution
  double c_next = 0.0;

  explicit Solver(const KnotArrays& arrays) : a(arrays) {
    // Natural start: mu[0] = z[0] = 0; the width of interval 0 is not tested.
    a.h_b[0] = static_cast<double>(a.x[1] - a.x[0]);
    a.mu_d[0] = a.z[0] = 0.0;
    sweep.h = a.h_b[0];
  }
  int32_t last() const { return a.K - 2; }
  bool sweep_four_left() const { return i + 3 <= last(); }
  __attribute__((always_inline)) void sweep_four() {
    zero |= SweepFour(a.x, a.y, a.h_b, a.mu_d, a.z, i, sweep);
    i += 4;
  }
  __attribute__((always_inline)) void sweep_rest() {
    for (; i <= last(); ++i) zero[0] |= SweepOne(a.x, a.y, a.h_b, a.mu_d, a.z, i, sweep) ? 1 : 0;
    // Natural end: c[K-1] = 0.
    a.c[a.K - 1] = 0.0;
    c_next = 0.0;
    back = last();
  }
  bool back_four_left() const { return back >= 3; }
  __attribute__((always_inline)) void back_four() {
    BackFour(a.y, a.h_b, a.mu_d, a.z, a.c, back, c_next);
    back -= 4;
  }
  __attribute__((always_inline)) void back_rest() {
    for (; back >= 0; --back) BackOne(a.y, a.h_b, a.mu_d, a.z, a.c, back, c_next);
  }
  bool widths_ok() const { return (zero[0] | zero[1] | zero[2] | zero[3]) == 0; }
};

// The forward sweeps of two lists in one loop, so that on one core their
// serial chains' latencies overlap; each list keeps its own order. False when
// an interior width is zero.
// Like the other kernels below, run through RunKernel, which builds it with
// and without AVX2.
inline bool SweepTwo(Solver& lower, Solver& upper) {
  // Local copies whose address never escapes: the running values can stay
  // in registers, where stores into the arrays might otherwise alias them.
  Solver l = lower;
  Solver u = upper;
  while (l.sweep_four_left() && u.sweep_four_left()) {
    l.sweep_four();
    u.sweep_four();
  }
  while (l.sweep_four_left()) l.sweep_four();
  while (u.sweep_four_left()) u.sweep_four();
  l.sweep_rest();
  u.sweep_rest();
  lower = l;
  upper = u;
  return l.widths_ok() && u.widths_ok();
}

// The back substitutions of the same two lists, side by side.
inline void BackTwo(Solver& lower, Solver& upper) {
  Solver l = lower;  // as in SweepTwo
  Solver u = upper;
  while (l.back_four_left() && u.back_four_left()) {
    l.back_four();
    u.back_four();
  }
  while (l.back_four_left()) l.back_four();
  while (u.back_four_left()) u.back_four();
  l.back_rest();
  u.back_rest();
  lower = l;
  upper = u;
}

}  // namespace

KnotArrays EnvelopePair::Side::arrays() {
  return {K, kx(), ky(), h_b.data(), mu_d.data(), z.data(), c.data()};
}

void EnvelopePair::Side::find_start(int32_t N) {
  const int32_t* knots = kx();
  int32_t i = 0;
  for (int32_t moves = 0; moves < N && i < K - 2 && knots[i + 1] < 0; ++moves) ++i;
  start = i;
}

void EnvelopePair::Side::build(std::span<const int32_t> pos, std::span<const double> val, int32_t N,
                               int32_t a, int32_t b, bool two_per_side) {
  // The list starts at x[0] with two mirrored knots on the left, at x[1]
  // with one, so that the extrema always sit at x[2] onwards, where the
  // extrema search may have written them already.
  first = two_per_side ? 0 : 1;
  const auto k = static_cast<int32_t>(pos.size());
  int32_t* const knots_x = kx();
  double* const knots_y = ky();
  if (pos.data() != x.data() + 2) std::memmove(x.data() + 2, pos.data(), pos.size_bytes());
  if (val.data() != y.data() + 2) std::memmove(y.data() + 2, val.data(), val.size_bytes());
  const int32_t* const in_x = x.data() + 2;
  const double* const in_y = y.data() + 2;
  K = two_per_side ? Mirror2Ends(k, in_x, in_y, N, a, b, knots_x, knots_y)
                   : MirrorEnds(k, in_x, in_y, N, knots_x, knots_y);
  find_start(N);
}

void EnvelopePair::prepare(std::span<const int32_t> min_x, std::span<const double> min_y,
                           std::span<const int32_t> max_x, std::span<const double> max_y, int32_t N,
                           int32_t a, int32_t b, bool two_per_side) {
  lower_.build(min_x, min_y, N, a, b, two_per_side);
  upper_.build(max_x, max_y, N, a, b, two_per_side);
}

// The coefficients of one envelope's intervals.
struct Coefficients {
  const int32_t* x;
  const double *y, *b, *c, *d;
};

namespace {

struct Tally {
  int32_t at_or_above_03 = 0;
  int32_t above_005 = 0;
  bool nan = false;
};

// Samples per block: both envelopes of a block stay in the first-level cache
// between their evaluation and the pass that uses them.
constexpr int32_t kBlock = 2048;

// The spline's values at samples from .. to-1 into out[0 .. to-from-1],
// starting on interval `interval` and leaving it on the interval of sample
// `to`. Each interval's samples go four at a time with its coefficients
// broadcast; a group that runs past the interval's last sample writes values
// there that the following intervals write again, so groups are only taken
// where all four lanes lie before `to`. Sample offsets from an interval's
// left knot are small integers, so adding 0..3 to the first one is exact.
inline void EvaluateBlock(Coefficients S, int32_t& interval, double* __restrict out, int32_t from,
                          int32_t to) {
  const Vec4 steps = {0.0, 1.0, 2.0, 3.0};
  int32_t i = interval;
  int32_t m = from;
  while (m < to) {
    // The last knot lies at or beyond N, so the walk never steps past the
    // last interval.
    const int32_t right = S.x[i + 1];
    const int32_t last = std::min(right, to - 1);
    const int32_t left = S.x[i];
    const double y = S.y[i], b = S.b[i], c = S.c[i], d = S.d[i];
    for (; m <= last && m + 3 < to; m += 4) {
      const Vec4 dx = static_cast<double>(m - left) + steps;
      const Vec4 v = ((y + b * dx) + (c * dx) * dx) + ((d * dx) * dx) * dx;
      std::memcpy(out + (m - from), &v, sizeof v);
    }
    for (; m <= last; ++m) out[m - from] = Evaluate(S.x, S.y, S.b, S.c, S.d, i, m);
    m = last + 1;
    if (last == right) ++i;
  }
  interval = i;
}

// The mean subtraction and ratio tests for one sample, given both envelopes.
inline void SubtractOne(double lo, double up, double& h, Tally& t) {
  t.nan |= (lo != lo) | (up != up);
  const double mean = 0.5 * (lo + up);
  h = h - mean;
  const double amp = 0.5 * (up - lo);
  const double r = std::fabs(mean / amp);
  t.at_or_above_03 += (r >= kRatioLimit);
  t.above_005 += (r > kRatioTolerance);
}

// The mean subtraction alone, once the ratios no longer matter.
inline void SubtractOneMean(double lo, double up, double& h, Tally& t) {
  t.nan |= (lo != lo) | (up != up);
  h = h - 0.5 * (lo + up);
}

// h[m] -= the mean of the two envelopes for `count` samples, four at a time,
// with the ratio counts when `ratios` is set.
inline void SubtractBlock(const double* __restrict lower, const double* __restrict upper,
                          double* __restrict h, int32_t count, Tally& tally, bool ratios) {
  Mask4 at_or_above_03 = {0, 0, 0, 0};
  Mask4 above_005 = {0, 0, 0, 0};
  Mask4 nan = {0, 0, 0, 0};
  int32_t m = 0;
  if (!ratios) {
    for (; m + 3 < count; m += 4) {
      const Vec4 lo = Load<Vec4>(lower + m);
      const Vec4 up = Load<Vec4>(upper + m);
      nan |= (lo != lo) | (up != up);
      Store(h + m, Load<Vec4>(h + m) - 0.5 * (lo + up));
    }
    Tally t = tally;
    for (; m < count; ++m) SubtractOneMean(lower[m], upper[m], h[m], t);
    for (int lane = 0; lane < 4; ++lane) t.nan |= nan[lane] != 0;
    tally = t;
    return;
  }
  for (; m + 3 < count; m += 4) {
    Vec4 lo, up, hv;
    std::memcpy(&lo, lower + m, sizeof lo);
    std::memcpy(&up, upper + m, sizeof up);
    std::memcpy(&hv, h + m, sizeof hv);
    nan |= (lo != lo) | (up != up);
    const Vec4 mean = 0.5 * (lo + up);
    hv = hv - mean;
    std::memcpy(h + m, &hv, sizeof hv);
    // |ratio| by clearing the sign bit, as fabs does.
    const Vec4 r =
        reinterpret_cast<Vec4>(reinterpret_cast<Mask4>(mean / (0.5 * (up - lo))) & INT64_MAX);
    at_or_above_03 -= (r >= kRatioLimit);
    above_005 -= (r > kRatioTolerance);
  }
  Tally t = tally;
  for (; m < count; ++m) SubtractOne(lower[m], upper[m], h[m], t);
  for (int lane = 0; lane < 4; ++lane) {
    t.at_or_above_03 += static_cast<int32_t>(at_or_above_03[lane]);
    t.above_005 += static_cast<int32_t>(above_005[lane]);
    t.nan |= nan[lane] != 0;
  }
  tally = t;
}

}  // namespace

namespace {

// Whether counts this high already fail the first stop rule's ratio tests:
// fewer than 5 % of the samples above 0.05 and none at or above 0.3.
bool BreaksRuleOne(const Tally& t, int32_t N) {
  return t.at_or_above_03 != 0 ||
         !(kRatioTolerance * static_cast<double>(N) > static_cast<double>(t.above_005));
}

}  // namespace

int32_t EnvelopePair::Side::interval_at(int32_t m) const {
  // The walk steps past every interior knot before m.
  const int32_t* first = kx() + start + 1;
  const int32_t* last = kx() + std::max(K - 1, start + 1);
  return start + static_cast<int32_t>(std::lower_bound(first, last, m) - first);
}

namespace {

// One block of samples: both envelopes evaluated from their intervals at
// `from`, then the mean subtracted from h, the ratios counted while `ratios`.
void SubtractMeanOver(Kernel kernel, const Coefficients& L, const Coefficients& U, int32_t il,
                      int32_t iu, double* h, int32_t from, int32_t to, Tally& t, bool ratios) {
  alignas(32) double lower[kBlock];
  alignas(32) double upper[kBlock];
  RunKernel(kernel, [&] {
    EvaluateBlock(L, il, lower, from, to);
    EvaluateBlock(U, iu, upper, from, to);
    SubtractBlock(lower, upper, h + from, to - from, t, ratios);
  });
}

// One list's sweep and back substitution alone, for a thread of its own.
inline bool SolveAlone(Solver& solver) {
  Solver s = solver;  // as in SweepTwo
  while (s.sweep_four_left()) s.sweep_four();
  s.sweep_rest();
  if (s.widths_ok()) {
    while (s.back_four_left()) s.back_four();
    s.back_rest();
  }
  solver = s;
  return s.widths_ok();
}

// From this many threads each list is solved on a thread of its own.
constexpr int32_t kSolveApartFrom = 4;

}  // namespace

Coefficients EnvelopePair::Side::coefficients() const {
  return {kx(), ky(), h_b.data(), c.data(), mu_d.data()};
}

bool EnvelopePair::solve_and_subtract(double* h, int32_t N, int32_t threads, SiftCounts& counts) {
  Solver l(lower_.arrays());
  Solver u(upper_.arrays());
  const Coefficients L = lower_.coefficients();
  const Coefficients U = upper_.coefficients();
  if (threads < kSolveApartFrom) {
    // A zero width leaves h untouched for the plain spline to report.
    if (!RunKernel(kernel_, [&] { return SweepTwo(l, u); })) return false;
    RunKernel(kernel_, [&] { BackTwo(l, u); });
  }
  if (threads <= 1) {
    // (Evaluating each block right behind the back substitutions, while its
    // coefficients are in the cache, measured slower on one core than one
    // pass after the other.)
    Tally t;
    bool ratios = true;
    int32_t il = lower_.start;
    int32_t iu = upper_.start;
    for (int32_t from = 0; from < N; from += kBlock) {
      const int32_t to = std::min(from + kBlock, N);
      alignas(32) double lower[kBlock];
      alignas(32) double upper[kBlock];
      RunKernel(kernel_, [&] {
        EvaluateBlock(L, il, lower, from, to);
        EvaluateBlock(U, iu, upper, from, to);
        SubtractBlock(lower, upper, h + from, to - from, t, ratios);
      });
      // The counts only ever grow, so once they break the first stop rule
      // the remaining ratios (a division each) can change nothing. The NaN
      // flag comes from the envelopes and stays exact.
      ratios = ratios && !BreaksRuleOne(t, N);
    }
    counts = {t.at_or_above_03, t.above_005, t.nan};
    return true;
  }

  // The solve as on one thread (solving each list on a thread of its own
  // measured slower: the chains are at their latency either way, and the
  // coefficients then have to cross cores), then all threads evaluate the
  // envelopes and subtract their mean, each taking a fixed share of the
  // blocks of kBlock samples. Each block's values depend on nothing but its
  // samples and the counts are integer sums, so the thread count changes no
  // bit. (Evaluating behind the back substitutions as they go, with the
  // waiting threads spinning, measured faster on a quiet machine but far
  // slower and erratic on a busy one.)
  const int32_t blocks = (N - 1) / kBlock + 1;
  int32_t at_or_above_03 = 0;
  int32_t above_005 = 0;
  int32_t nan = 0;
  int32_t zero_widths = 0;
  const bool apart = threads >= kSolveApartFrom;
#pragma omp parallel num_threads(threads) reduction(+ : at_or_above_03, above_005, nan)
  {
    if (apart) {
      // Threads 0 and 1 solve one list each while the others wait at the
      // barrier.
      const std::size_t me = ThreadIndex();
      Solver& mine = me == 0 ? l : u;
      if (me < 2 && !RunKernel(kernel_, [&] { return SolveAlone(mine); })) {
#pragma omp atomic
        ++zero_widths;
      }
#pragma omp barrier
    }
    Tally t;
    bool ratios = true;
#pragma omp for schedule(static)
    for (int32_t block = 0; block < blocks; ++block) {
      if (zero_widths != 0) continue;
      const int32_t from = block * kBlock;
      SubtractMeanOver(kernel_, L, U, lower_.interval_at(from), upper_.interval_at(from), h, from,
                       std::min(from + kBlock, N), t, ratios);
      // As above, this thread's counts are a lower bound of the sum.
      ratios = ratios && !BreaksRuleOne(t, N);
    }
    at_or_above_03 += t.at_or_above_03;
    above_005 += t.above_005;
    nan += t.nan ? 1 : 0;
  }
  // A zero width leaves h untouched for the plain spline to report.
  if (zero_widths != 0) return false;
  counts = {at_or_above_03, above_005, nan != 0};
  return true;
}

}  // namespace vardel::detail
