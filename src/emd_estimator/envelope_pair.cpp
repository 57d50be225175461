#include "emd_estimator/envelope_pair.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "emd_estimator/emd_estimator.hpp"
#include "emd_estimator/spline.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "emd_estimator/threads.hpp"

namespace vardel::detail {

namespace {

// Entries past the last knot that the passes may read: four-wide loads from
// any interval's knot, and its d, stay inside the arrays.
constexpr std::size_t kKnotPad = 8;

}  // namespace

void EnvelopePair::Side::reserve(std::size_t knots) {
  if (x.size() >= knots + kKnotPad) return;
  x.resize(knots + kKnotPad);
  for (auto* v : {&y, &mu_b, &z_c}) v->resize(knots + kKnotPad);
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
// knot, so the serial chain mul -> sub -> div hides them. Writes mu and z
// of the four knots; returns a non-zero lane where a width was zero.
__attribute__((always_inline)) inline Mask4 SweepFour(const int32_t* __restrict x,
                                                      const double* __restrict y,
                                                      double* __restrict mu, double* __restrict z,
                                                      int32_t i, Sweep& s) {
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
                                                    double* __restrict mu, double* __restrict z,
                                                    int32_t i, Sweep& s) {
  const double width = static_cast<double>(x[i + 1] - x[i]);
  const double width_before = s.h;
  const double span = static_cast<double>(x[i + 1] - x[i - 1]);
  const double alpha =
      (3.0 * (width * y[i - 1] + (width_before * y[i + 1] - span * y[i]))) / (width_before * width);
  const double l = static_cast<double>(2 * (x[i + 1] - x[i - 1])) - s.mu * s.h;
  s.mu = width / l;
  s.z = (alpha - s.z * s.h) / l;
  mu[i] = s.mu;
  z[i] = s.z;
  s.h = width;
  return width == 0.0;
}

// The back substitution c[i] = z[i] - mu[i] * c[i+1] over knots
// i .. i-3 (going down, i-3 >= 0), c[i+1] carried in a register, then b of
// those four knots, four at a time: c over z, b over mu.
__attribute__((always_inline)) inline void BackFour(const int32_t* __restrict x,
                                                    const double* __restrict y,
                                                    double* __restrict mu_b, double* __restrict z_c,
                                                    int32_t i, double& c_next) {
  // c of the four knots stays in registers for b: reloading it as one
  // vector from four scalar stores would stall on store forwarding.
  const double c4 = c_next;
  const double c3 = z_c[i] - mu_b[i] * c4;
  const double c2 = z_c[i - 1] - mu_b[i - 1] * c3;
  const double c1 = z_c[i - 2] - mu_b[i - 2] * c2;
  const double c0 = z_c[i - 3] - mu_b[i - 3] * c1;
  c_next = c0;
  const int32_t lo = i - 3;
  const Vec4 cl = {c0, c1, c2, c3};
  const Vec4 cr = {c1, c2, c3, c4};
  Store(z_c + lo, cl);
  const Vec4 hv = ToDouble(Load<Int4>(x + lo + 1) - Load<Int4>(x + lo));
  const Vec4 yl = Load<Vec4>(y + lo);
  const Vec4 yr = Load<Vec4>(y + lo + 1);
  Store(mu_b + lo, (yr - yl) / hv - ((2.0 * cl + cr) * hv) / 3.0);
}

__attribute__((always_inline)) inline void BackOne(const int32_t* __restrict x,
                                                   const double* __restrict y,
                                                   double* __restrict mu_b, double* __restrict z_c,
                                                   int32_t i, double& c_next) {
  const double ci = z_c[i] - mu_b[i] * c_next;
  z_c[i] = ci;
  const double h = static_cast<double>(x[i + 1] - x[i]);
  mu_b[i] = (y[i + 1] - y[i]) / h - ((2.0 * ci + c_next) * h) / 3.0;
  c_next = ci;
}

}  // namespace

// The arrays of one knot list's solve.
struct KnotArrays {
  int32_t K;
  const int32_t* x;
  const double* y;
  double* mu_b;  // sweep factors mu, then the coefficients b
  double* z_c;   // the sweep's z, then the coefficients c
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
    a.mu_b[0] = a.z_c[0] = 0.0;
    sweep.h = static_cast<double>(a.x[1] - a.x[0]);
  }
  int32_t last() const { return a.K - 2; }
  bool sweep_four_left() const { return i + 3 <= last(); }
  __attribute__((always_inline)) void sweep_four() {
    zero |= SweepFour(a.x, a.y, a.mu_b, a.z_c, i, sweep);
    i += 4;
  }
  __attribute__((always_inline)) void sweep_rest() {
    for (; i <= last(); ++i) zero[0] |= SweepOne(a.x, a.y, a.mu_b, a.z_c, i, sweep) ? 1 : 0;
    // Natural end: c[K-1] = 0.
    a.z_c[a.K - 1] = 0.0;
    c_next = 0.0;
    back = last();
  }
  bool back_four_left() const { return back >= 3; }
  __attribute__((always_inline)) void back_four() {
    BackFour(a.x, a.y, a.mu_b, a.z_c, back, c_next);
    back -= 4;
  }
  __attribute__((always_inline)) void back_rest() {
    for (; back >= 0; --back) BackOne(a.x, a.y, a.mu_b, a.z_c, back, c_next);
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

// The back substitutions of both lists, run in pieces behind the pass that
// evaluates the envelopes from the last block down to the first: a block
// needs b and c of its own intervals only, and the steps that form the next
// (lower) block's run between its groups of samples, where the serial chain's
// latency hides behind the evaluation. Each list's values are those of
// BackTwo: the same steps in the same order, only cut into pieces.
struct BackAhead {
  Solver lower;
  Solver upper;
  // Every knot from `lower_to` (`upper_to`) up has its b and c.
  __attribute__((always_inline)) void advance(int32_t lower_to, int32_t upper_to) {
    Solver l = lower;  // as in SweepTwo
    Solver u = upper;
    while (l.back >= lower_to && u.back >= upper_to && l.back_four_left() && u.back_four_left()) {
      l.back_four();
      u.back_four();
    }
    while (l.back >= lower_to && l.back_four_left()) l.back_four();
    while (u.back >= upper_to && u.back_four_left()) u.back_four();
    if (l.back >= lower_to) l.back_rest();
    if (u.back >= upper_to) u.back_rest();
    lower = l;
    upper = u;
  }
  // Four more knots of each list that has knots left from its target up
  // (the next block's first intervals), for a group of samples.
  __attribute__((always_inline)) void step() {
    if (lower.back >= lower_next && lower.back_four_left()) lower.back_four();
    if (upper.back >= upper_next && upper.back_four_left()) upper.back_four();
  }
  int32_t lower_next = 0;
  int32_t upper_next = 0;
};

}  // namespace

KnotArrays EnvelopePair::Side::arrays() { return {K, kx(), ky(), mu_b.data(), z_c.data()}; }

void EnvelopePair::Side::find_start(int32_t N) { start = FirstInterval(K, kx(), N); }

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
  // Knots "past the last" lie beyond every sample: the per-sample walk
  // below never counts them.
  for (int32_t q = 0; q < 4; ++q) knots_x[K + q] = INT32_MAX;
  const int32_t extrema_at = two_per_side ? 2 : 1;
  between_from = knots_x[extrema_at - 1] + 1;
  between_to = knots_x[extrema_at + k] + 1;
  find_start(N);
}

void EnvelopePair::prepare(std::span<const int32_t> min_x, std::span<const double> min_y,
                           std::span<const int32_t> max_x, std::span<const double> max_y, int32_t N,
                           int32_t a, int32_t b, bool two_per_side) {
  lower_.build(min_x, min_y, N, a, b, two_per_side);
  upper_.build(max_x, max_y, N, a, b, two_per_side);
}

// The coefficients of one envelope's intervals; d is formed for one block
// at a time (FormD).
struct Coefficients {
  const int32_t* x;
  const double *y, *b, *c;
};

namespace {

struct Tally {
  int32_t at_or_above_03 = 0;
  int32_t above_005 = 0;
  bool nan = false;
};

// Samples per block: what a block's pass touches of h, the knots and the d
// it forms stays in the core's own caches.
constexpr int32_t kBlock = 2048;

typedef int32_t Int8 __attribute__((vector_size(32)));

// d of the intervals the samples of one block fall on, from interval
// `first` on: d[i - first] = (c[i+1] - c[i]) / (3 h[i]), and three more,
// which the four-wide reads of the last intervals take in.
struct BlockD {
  int32_t first = 0;
  int32_t count = 0;
  alignas(32) double d[kBlock + 16];
};

// Forms d from interval `first` (that of sample `from`) up to the interval
// of sample to-1, four at a time, then four more.
__attribute__((always_inline)) inline void FormD(const Coefficients& S, int32_t first, int32_t to,
                                                 BlockD& out) {
  double* __restrict d = out.d;
  const int32_t* __restrict x = S.x;
  const double* __restrict c = S.c;
  int32_t k = first;
  const auto four = [&] {
    const Vec4 h = ToDouble(Load<Int4>(x + k + 1) - Load<Int4>(x + k));
    Store(d + (k - first), (Load<Vec4>(c + k + 1) - Load<Vec4>(c + k)) / (3.0 * h));
    k += 4;
  };
  // The interval of sample to-1 is the last whose left knot lies below it.
  do four();
  while (x[k] < to - 1);
  four();
  out.first = first;
  out.count = k - first;
}

// The spline's value at sample j on interval i, in the plain spline's order.
inline double Evaluate(const Coefficients& S, const BlockD& D, int32_t i, int32_t j) {
  const double dx = static_cast<double>(j - S.x[i]);
  const double d = D.d[i - D.first];
  return ((S.y[i] + S.b[i] * dx) + (S.c[i] * dx) * dx) + ((d * dx) * dx) * dx;
}

// The layout for wide intervals: the spline's values at samples from ..
// to-1 into out[0 .. to-from-1], starting on interval `interval` and
// leaving it on the interval of sample `to`. Each interval's samples go
// four at a time with its coefficients broadcast; a group that runs past
// the interval's last sample writes values there that the following
// intervals write again, so groups are only taken where all four lanes lie
// before `to`. Sample offsets from an interval's left knot are small
// integers, so adding 0..3 to the first one is exact.
inline void EvaluateBlock(const Coefficients S, const BlockD& block_d, int32_t& interval,
                          double* __restrict out, int32_t from, int32_t to) {
  // S and d by value, so that the stores into out cannot make them reload.
  // Indexed from the block's first interval: a pointer moved back by
  // `first` would point before the array.
  const double* __restrict const d_of = block_d.d;
  const int32_t d_first = block_d.first;
  const Vec4 steps = {0.0, 1.0, 2.0, 3.0};
  int32_t i = interval;
  int32_t m = from;
  while (m < to) {
    // The last knot lies at or beyond N, so the walk never steps past the
    // last interval.
    const int32_t right = S.x[i + 1];
    const int32_t last = std::min(right, to - 1);
    const int32_t left = S.x[i];
    const double y = S.y[i], b = S.b[i], c = S.c[i], d = d_of[i - d_first];
    for (; m <= last && m + 3 < to; m += 4) {
      const Vec4 dx = static_cast<double>(m - left) + steps;
      const Vec4 v = ((y + b * dx) + (c * dx) * dx) + ((d * dx) * dx) * dx;
      std::memcpy(out + (m - from), &v, sizeof v);
    }
    for (; m <= last; ++m) {
      const double dx = static_cast<double>(m - left);
      out[m - from] = ((y + b * dx) + (c * dx) * dx) + ((d * dx) * dx) * dx;
    }
    m = last + 1;
    if (last == right) ++i;
  }
  interval = i;
}

// Lane q of v[idx], where idx holds 2 o_q and 2 o_q + 1 in its 32-bit lanes
// 2q and 2q + 1: each lane of a double vector picks one of four.
__attribute__((always_inline)) inline Vec4 Pick(const Vec4& v, const Int8& idx) {
#if defined(__clang__)
  // Clang has no shuffle with a variable mask (the fuzz builds use it):
  // lane by lane.
  return Vec4{v[idx[0] / 2], v[idx[2] / 2], v[idx[4] / 2], v[idx[6] / 2]};
#else
  return reinterpret_cast<Vec4>(__builtin_shuffle(reinterpret_cast<Int8>(v), idx));
#endif
}

// How many of four sorted knots lie below a sample, from the sign bits of
// the four comparisons (a run of low bits).
constexpr int8_t kBelow[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// The layout for short intervals: the values at samples m .. m+3 (`at`
// holds them as doubles), each lane on its own sample's interval. Sample j
// lies on the interval i whose knots bound it as x[i] < j <= x[i+1] (or the
// start interval): with `interval` that of sample m, lane q's is `interval`
// plus the number of the next three knots below m + q, and the next group's
// is `interval` plus the number of the next four below m + 4. Each lane's
// value is the plain spline's, operation for operation: its offset from the
// left knot is a difference of two exact integers.
__attribute__((always_inline)) inline Vec4 EvaluateFour(const Coefficients& S, const BlockD& D,
                                                        int32_t& interval, int32_t m,
                                                        const Vec4& at) {
  const int32_t i = interval;
  const Int8 pairs = {0, 0, 1, 1, 2, 2, 3, 3};
  const Int8 odd = {0, 1, 0, 1, 0, 1, 0, 1};
  const Int8 sample = m + pairs;
  const Int8 offset = -((sample > S.x[i + 1]) + (sample > S.x[i + 2]) + (sample > S.x[i + 3]));
  const Int8 idx = offset + offset + odd;
  const Vec4 left = Pick(ToDouble(Load<Int4>(S.x + i)), idx);
  const Vec4 y = Pick(Load<Vec4>(S.y + i), idx);
  const Vec4 b = Pick(Load<Vec4>(S.b + i), idx);
  const Vec4 c = Pick(Load<Vec4>(S.c + i), idx);
  const Vec4 d = Pick(Load<Vec4>(D.d + (i - D.first)), idx);
  const Int4 below = Load<Int4>(S.x + i + 1) < m + 4;
  interval = i + kBelow[_mm_movemask_ps(reinterpret_cast<__m128>(below))];
  const Vec4 dx = at - left;
  return ((y + b * dx) + (c * dx) * dx) + ((d * dx) * dx) * dx;
}

// For four samples m .. m+3 of which those with bit q of `w` set are knots:
// lane q's interval lies past the knots among samples m .. m+q-1, and the
// lane's 32-bit pair of the permutation picks it.
struct LaneIntervals {
  alignas(32) int32_t idx[16][8];
  int32_t knots[16];
};
constexpr LaneIntervals MakeLaneIntervals() {
  LaneIntervals t{};
  for (int w = 0; w < 16; ++w) {
    int below = 0;
    int32_t* slot = t.idx[w];
    for (int q = 0; q < 4; ++q) {
      *slot++ = 2 * below;
      *slot++ = 2 * below + 1;
      below += (w >> q) & 1;
    }
    t.knots[w] = below;
  }
  return t;
}
constexpr LaneIntervals kLaneIntervals = MakeLaneIntervals();

// EvaluateFour between the mirrored knots, where the knots among the
// samples are the extrema: `w` has bit q set where sample m + q is one, so
// the lanes' intervals and the next group's come from a table instead of
// comparisons with the knots.
__attribute__((always_inline)) inline Vec4 EvaluateFourKept(const Coefficients& S, const BlockD& D,
                                                            int32_t& interval, uint32_t w,
                                                            const Vec4& at) {
  const int32_t i = interval;
  const Int8 idx = Load<Int8>(kLaneIntervals.idx[w]);
  interval = i + kLaneIntervals.knots[w];
  const Vec4 left = Pick(ToDouble(Load<Int4>(S.x + i)), idx);
  const Vec4 y = Pick(Load<Vec4>(S.y + i), idx);
  const Vec4 b = Pick(Load<Vec4>(S.b + i), idx);
  const Vec4 c = Pick(Load<Vec4>(S.c + i), idx);
  const Vec4 d = Pick(Load<Vec4>(D.d + (i - D.first)), idx);
  const Vec4 dx = at - left;
  return ((y + b * dx) + (c * dx) * dx) + ((d * dx) * dx) * dx;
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

// The counts of four lanes, kept as vector masks until the block ends.
struct LaneTally {
  Mask4 at_or_above_03 = {0, 0, 0, 0};
  Mask4 above_005 = {0, 0, 0, 0};
  Mask4 nan = {0, 0, 0, 0};
  void add_to(Tally& t) const {
    for (int lane = 0; lane < 4; ++lane) {
      t.at_or_above_03 += static_cast<int32_t>(at_or_above_03[lane]);
      t.above_005 += static_cast<int32_t>(above_005[lane]);
      t.nan |= nan[lane] != 0;
    }
  }
};

// h[m .. m+3] -= the mean of the envelopes lo and up, with the ratio
// counts when `kRatios`.
template <bool kRatios>
__attribute__((always_inline)) inline void SubtractFour(const Vec4& lo, const Vec4& up,
                                                        double* __restrict h, LaneTally& lanes) {
  lanes.nan |= (lo != lo) | (up != up);
  const Vec4 mean = 0.5 * (lo + up);
  Store(h, Load<Vec4>(h) - mean);
  if constexpr (kRatios) {
    // |ratio| by clearing the sign bit, as fabs does.
    const Vec4 r =
        reinterpret_cast<Vec4>(reinterpret_cast<Mask4>(mean / (0.5 * (up - lo))) & INT64_MAX);
    lanes.at_or_above_03 -= (r >= kRatioLimit);
    lanes.above_005 -= (r > kRatioTolerance);
  }
}

// h[m] -= the mean of the two envelopes for `count` samples, four at a time,
// with the ratio counts when `kRatios`.
template <bool kRatios>
inline void SubtractBlock(const double* __restrict lower, const double* __restrict upper,
                          double* __restrict h, int32_t count, Tally& tally) {
  LaneTally lanes;
  int32_t m = 0;
  for (; m + 3 < count; m += 4) {
    SubtractFour<kRatios>(Load<Vec4>(lower + m), Load<Vec4>(upper + m), h + m, lanes);
  }
  Tally t = tally;
  for (; m < count; ++m) {
    if constexpr (kRatios) {
      SubtractOne(lower[m], upper[m], h[m], t);
    } else {
      SubtractOneMean(lower[m], upper[m], h[m], t);
    }
  }
  lanes.add_to(t);
  tally = t;
}

// Both envelopes evaluated sample by sample and their mean subtracted in
// the same loop, four samples at a time, for the samples from .. to-1.
// With `lower_kept` and `upper_kept` (the lists' positions as bits, for
// blocks between both lists' mirrored knots) the lanes' intervals come
// from those bits.
template <bool kRatios>
inline void EvaluateAndSubtract(const Coefficients& lower, const BlockD& DL,
                                int32_t& lower_interval, const Coefficients& upper,
                                const BlockD& DU, int32_t& upper_interval,
                                const uint64_t* lower_kept, const uint64_t* upper_kept,
                                double* __restrict h, int32_t from, int32_t to, Tally& tally,
                                BackAhead* ahead) {
  // Copies whose address never escapes, so that the stores into h cannot
  // make them reload.
  const Coefficients L = lower;
  const Coefficients U = upper;
  int32_t il = lower_interval;
  int32_t iu = upper_interval;
  const Vec4 steps = {0.0, 1.0, 2.0, 3.0};
  LaneTally lanes;
  int32_t m = from;
  if (lower_kept != nullptr) {
    // Blocks start on word boundaries, so a group's four bits never
    // straddle two words.
    for (; m + 3 < to; m += 4) {
      const Vec4 at = static_cast<double>(m) + steps;
      const auto word = static_cast<std::size_t>(m / 64);
      const int shift = m % 64;
      const Vec4 lo = EvaluateFourKept(L, DL, il, (lower_kept[word] >> shift) & 15, at);
      const Vec4 up = EvaluateFourKept(U, DU, iu, (upper_kept[word] >> shift) & 15, at);
      SubtractFour<kRatios>(lo, up, h + m, lanes);
      if (ahead != nullptr) ahead->step();
    }
  }
  for (; m + 3 < to; m += 4) {
    const Vec4 at = static_cast<double>(m) + steps;
    const Vec4 lo = EvaluateFour(L, DL, il, m, at);
    const Vec4 up = EvaluateFour(U, DU, iu, m, at);
    SubtractFour<kRatios>(lo, up, h + m, lanes);
    if (ahead != nullptr) ahead->step();
  }
  Tally t = tally;
  for (; m < to; ++m) {
    const double lo = Evaluate(L, DL, il, m);
    const double up = Evaluate(U, DU, iu, m);
    // The serial walk's step: past a knot the sample sat on.
    il += L.x[il + 1] == m ? 1 : 0;
    iu += U.x[iu + 1] == m ? 1 : 0;
    if constexpr (kRatios) {
      SubtractOne(lo, up, h[m], t);
    } else {
      SubtractOneMean(lo, up, h[m], t);
    }
  }
  lanes.add_to(t);
  tally = t;
  lower_interval = il;
  upper_interval = iu;
}

// The layout for wide intervals, fused: both envelopes evaluated and their
// mean subtracted from h in one loop over the samples from .. to-1, run by
// run where neither envelope's interval changes, four samples at a time with
// the run's coefficients in registers (no array of envelope values between
// the evaluation and the subtraction, so h streams in while the values are
// formed). The samples a run leaves over at its end go one at a time.
template <bool kRatios>
inline void EvaluateAndSubtractWide(const Coefficients L, const BlockD& DL, int32_t& lower_interval,
                                    const Coefficients U, const BlockD& DU, int32_t& upper_interval,
                                    double* __restrict h, int32_t from, int32_t to, Tally& tally) {
  // As in EvaluateBlock: by value, d indexed from the block's first interval.
  const double* __restrict const dl_of = DL.d;
  const int32_t dl_first = DL.first;
  const double* __restrict const du_of = DU.d;
  const int32_t du_first = DU.first;
  const Vec4 steps = {0.0, 1.0, 2.0, 3.0};
  int32_t il = lower_interval;
  int32_t iu = upper_interval;
  LaneTally lanes;
  Tally t = tally;
  int32_t m = from;
  while (m < to) {
    // The last knots lie at or beyond N, so neither walk steps past its
    // last interval.
    const int32_t lower_right = L.x[il + 1];
    const int32_t upper_right = U.x[iu + 1];
    const int32_t last = std::min(std::min(lower_right, upper_right), to - 1);
    const int32_t lower_left = L.x[il];
    const int32_t upper_left = U.x[iu];
    const double ly = L.y[il], lb = L.b[il], lc = L.c[il], ld = dl_of[il - dl_first];
    const double uy = U.y[iu], ub = U.b[iu], uc = U.c[iu], ud = du_of[iu - du_first];
    for (; m + 3 <= last; m += 4) {
      const Vec4 dxl = static_cast<double>(m - lower_left) + steps;
      const Vec4 dxu = static_cast<double>(m - upper_left) + steps;
      const Vec4 lo = ((ly + lb * dxl) + (lc * dxl) * dxl) + ((ld * dxl) * dxl) * dxl;
      const Vec4 up = ((uy + ub * dxu) + (uc * dxu) * dxu) + ((ud * dxu) * dxu) * dxu;
      SubtractFour<kRatios>(lo, up, h + m, lanes);
    }
    for (; m <= last; ++m) {
      const double dxl = static_cast<double>(m - lower_left);
      const double dxu = static_cast<double>(m - upper_left);
      const double lo = ((ly + lb * dxl) + (lc * dxl) * dxl) + ((ld * dxl) * dxl) * dxl;
      const double up = ((uy + ub * dxu) + (uc * dxu) * dxu) + ((ud * dxu) * dxu) * dxu;
      if constexpr (kRatios) {
        SubtractOne(lo, up, h[m], t);
      } else {
        SubtractOneMean(lo, up, h[m], t);
      }
    }
    if (last == lower_right) ++il;
    if (last == upper_right) ++iu;
  }
  lanes.add_to(t);
  tally = t;
  lower_interval = il;
  upper_interval = iu;
}

// Both envelopes' runs in a block are this many samples long on average or
// longer before the fused wide layout is taken: on shorter runs its
// leftover samples, one at a time, cost more than the values array saves.
constexpr int32_t kWideRun = 16;

// A block's samples are evaluated each on its own interval once both
// envelopes' intervals there number more than half its samples (knots
// closer than four samples apart on average): on wider intervals the
// layout interval by interval measured faster (three tones: 3.6 against
// 5.0 ns a sample per iteration), on noise the two measured alike.
constexpr int32_t kShortIntervals = 2;

// One block of samples, from .. to-1: both envelopes evaluated from their
// intervals il and iu at `from` (left at those of `to`) and their mean
// subtracted from h, the ratios counted while `ratios`.
// `ahead`, where given, runs the back substitutions' next steps between the
// groups of samples.
inline void PassBlock(bool per_sample, const Coefficients& L, int32_t& il, const Coefficients& U,
                      int32_t& iu, const uint64_t* lower_kept, const uint64_t* upper_kept,
                      double* h, int32_t from, int32_t to, Tally& t, bool ratios,
                      BackAhead* ahead = nullptr) {
  BlockD dl;
  BlockD du;
  FormD(L, il, to, dl);
  FormD(U, iu, to, du);
  if (per_sample && (dl.count + du.count) * kShortIntervals > to - from) {
    if (ratios) {
      EvaluateAndSubtract<true>(L, dl, il, U, du, iu, lower_kept, upper_kept, h, from, to, t,
                                ahead);
    } else {
      EvaluateAndSubtract<false>(L, dl, il, U, du, iu, lower_kept, upper_kept, h, from, to, t,
                                 ahead);
    }
    return;
  }
  if ((dl.count + du.count) * kWideRun <= to - from) {
    if (ratios) {
      EvaluateAndSubtractWide<true>(L, dl, il, U, du, iu, h, from, to, t);
    } else {
      EvaluateAndSubtractWide<false>(L, dl, il, U, du, iu, h, from, to, t);
    }
    return;
  }
  alignas(32) double lower[kBlock];
  alignas(32) double upper[kBlock];
  EvaluateBlock(L, dl, il, lower, from, to);
  EvaluateBlock(U, du, iu, upper, from, to);
  if (ratios) {
    SubtractBlock<true>(lower, upper, h + from, to - from, t);
  } else {
    SubtractBlock<false>(lower, upper, h + from, to - from, t);
  }
}

// Whether counts this high already fail the first stop rule's ratio tests.
bool BreaksRuleOne(const Tally& t, int32_t N) {
  return !RatiosHold(t.at_or_above_03, t.above_005, N);
}

// The blocks first .. end-1 of the pass, in order, from the intervals il
// and iu of the first block's first sample. As the blocks finish, the
// samples of [mark_from, mark_to) whose neighbours are final are marked for
// the next extrema search (a sample's shape needs the sample after it), and
// their sign changes added to `crossings`.
// `between` gives the samples between both lists' mirrored knots.
void PassBlocks(Kernel kernel, const Coefficients& L, int32_t il, const Coefficients& U, int32_t iu,
                double* h, int32_t N, int32_t first, int32_t end, int32_t mark_from,
                int32_t mark_to, const ShapeMarks& marks, std::pair<int32_t, int32_t> between,
                Tally& t, int32_t& crossings) {
  // Each sample on its own interval needs a vector permutation, which
  // only AVX2 has; the baseline evaluates interval by interval.
  const bool per_sample = kernel == Kernel::vector;
  // (A thread that takes its blocks one at a time carries its counts on.)
  bool ratios = !BreaksRuleOne(t, N);
  int32_t marked = mark_from;
  for (int32_t block = first; block < end; ++block) {
    const int32_t from = block * kBlock;
    const int32_t to = std::min(from + kBlock, N);
    const bool kept = marks.min_kept != nullptr && from >= between.first && to <= between.second;
    const uint64_t* const lower_kept = kept ? marks.min_kept : nullptr;
    const uint64_t* const upper_kept = kept ? marks.max_kept : nullptr;
    RunKernel(kernel, [&] {
      PassBlock(per_sample, L, il, U, iu, lower_kept, upper_kept, h, from, to, t, ratios);
    });
    // The counts only ever grow, so once they break the first stop rule
    // the remaining ratios (a division each) can change nothing. The NaN
    // flag comes from the envelopes and stays exact.
    ratios = ratios && !BreaksRuleOne(t, N);
    // Samples before the last word of the block have their right
    // neighbour; the last block settles all.
    const int32_t settled = std::min(to == N ? N - 1 : to - 64, mark_to);
    if (settled > marked) {
      crossings += MarkShapeRange(h, marked, settled, marks.max_bits, marks.min_bits, kernel);
      marked = settled;
    }
  }
}

// The one-thread pass with the back substitutions behind it (BackAhead):
// the blocks from the last down to the first, each evaluated once b and c
// of its intervals are formed, the next block's formed between its groups.
// `interval_at(m, lower, upper)` gives both lists' intervals of sample m,
// given intervals at or above them. The marks go down
// with the blocks: once a block is final, its samples from its second word
// on have both neighbours final.
template <class IntervalAt>
void PassBlocksBehind(Kernel kernel, const Coefficients& L, const Coefficients& U,
                      IntervalAt&& interval_at, BackAhead& ahead, double* h, int32_t N,
                      const ShapeMarks& marks, std::pair<int32_t, int32_t> between, Tally& t,
                      int32_t& crossings) {
  const bool per_sample = kernel == Kernel::vector;
  bool ratios = true;
  int32_t marked_to = N - 1;
  const int32_t blocks = (N - 1) / kBlock + 1;
  // The first intervals of the block being evaluated and then of the one
  // below it.
  int32_t il = 0;
  int32_t iu = 0;
  std::tie(il, iu) = interval_at((blocks - 1) * kBlock, INT32_MAX, INT32_MAX);
  for (int32_t block = blocks - 1; block >= 0; --block) {
    const int32_t from = block * kBlock;
    const int32_t to = std::min(from + kBlock, N);
    int32_t lower_at = il;
    int32_t upper_at = iu;
    if (block > 0) {
      std::tie(il, iu) = interval_at(from - kBlock, il, iu);
    } else {
      il = iu = 0;
    }
    const bool kept = marks.min_kept != nullptr && from >= between.first && to <= between.second;
    const uint64_t* const lower_kept = kept ? marks.min_kept : nullptr;
    const uint64_t* const upper_kept = kept ? marks.max_kept : nullptr;
    // The blocks go down while each block's samples go up, which the
    // processor's own prefetching does not follow: the next block's signal
    // is asked for into the cache ahead.
    if (block > 0) {
      for (int32_t line = from - kBlock; line < from; line += 8) __builtin_prefetch(h + line, 1, 2);
    }
    RunKernel(kernel, [&] {
      ahead.advance(lower_at, upper_at);
      ahead.lower_next = il;
      ahead.upper_next = iu;
      PassBlock(per_sample, L, lower_at, U, upper_at, lower_kept, upper_kept, h, from, to, t,
                ratios, &ahead);
    });
    ratios = ratios && !BreaksRuleOne(t, N);
    const int32_t settled = block == 0 ? 1 : std::min(from + 64, N - 1);
    if (settled < marked_to) {
      crossings += MarkShapeRange(h, settled, marked_to, marks.max_bits, marks.min_bits, kernel);
      marked_to = settled;
    }
  }
  // The knots below the first sample's interval, which no sample reads.
  RunKernel(kernel, [&] { ahead.advance(0, 0); });
}

// One list's forward sweep alone, for a thread of its own. False when a
// width is zero.
inline bool SweepAlone(Solver& solver) {
  Solver s = solver;  // as in SweepTwo
  while (s.sweep_four_left()) s.sweep_four();
  s.sweep_rest();
  solver = s;
  return s.widths_ok();
}

// The same list's back substitution in its groups of four from where it
// stands while the group's top knot lies above `stop`, so that others can
// take up the knots it has finished; BackRest ends it. The groups are those
// of one run down the whole list, so the pieces change no bit.
inline void BackDownTo(Solver& solver, int32_t stop) {
  Solver s = solver;
  while (s.back_four_left() && s.back > stop) s.back_four();
  solver = s;
}

inline void BackRest(Solver& solver) {
  Solver s = solver;
  s.back_rest();
  solver = s;
}

// Knots of back substitution between two publications of its progress:
// a few hundred nanoseconds, a fraction of a block's knots on noise.
constexpr int32_t kPublishEvery = 256;

// From this many threads each list is solved on a thread of its own.
constexpr int32_t kSolveApartFrom = 4;

}  // namespace

int32_t EnvelopePair::Side::interval_at(int32_t m) const {
  // The walk steps past every interior knot before m.
  const int32_t* first = kx() + start + 1;
  const int32_t* last = kx() + std::max(K - 1, start + 1);
  return start + static_cast<int32_t>(std::lower_bound(first, last, m) - first);
}

int32_t EnvelopePair::Side::interval_at(int32_t m, int32_t at_most) const {
  // Galloping down from at_most, then a binary search in the last stride:
  // the intervals of neighbouring blocks lie close together.
  const int32_t* const knots = kx();
  at_most = std::clamp(at_most, start, std::max(K - 2, start));
  int32_t low = at_most;
  int32_t stride = 1;
  while (low > start && knots[low] >= m) {
    low = std::max(low - stride, start);
    stride *= 2;
  }
  const int32_t* first = knots + low + 1;
  const int32_t* last = knots + std::max(at_most + 1, low + 1);
  return low + static_cast<int32_t>(std::lower_bound(first, last, m) - first);
}

Coefficients EnvelopePair::Side::coefficients() const {
  return {kx(), ky(), mu_b.data(), z_c.data()};
}

void EnvelopePair::report_nans(int32_t N, const vardel::EventSink& console) const {
  for (const Side* side : {&lower_, &upper_}) {
    ReportSplineNaNs(side->K, side->kx(), side->ky(), side->mu_b.data(), side->z_c.data(), N,
                     console);
  }
}

bool EnvelopePair::solve() {
  Solver l(lower_.arrays());
  Solver u(upper_.arrays());
  if (!RunKernel(kernel_, [&] { return SweepTwo(l, u); })) return false;
  RunKernel(kernel_, [&] { BackTwo(l, u); });
  return true;
}

bool EnvelopePair::solve_and_subtract(double* h, int32_t N, Team& team, int32_t threads,
                                      SiftCounts& counts, ShapeMarks& marks) {
  Solver l(lower_.arrays());
  Solver u(upper_.arrays());
  const Coefficients L = lower_.coefficients();
  const Coefficients U = upper_.coefficients();
  const std::pair<int32_t, int32_t> between = {std::max(lower_.between_from, upper_.between_from),
                                               std::min(lower_.between_to, upper_.between_to)};
  if (threads < kSolveApartFrom) {
    // A zero width leaves h untouched for the plain spline to report.
    if (!RunKernel(kernel_, [&] { return SweepTwo(l, u); })) return false;
    if (threads > 1) RunKernel(kernel_, [&] { BackTwo(l, u); });
  }
  const int32_t blocks = (N - 1) / kBlock + 1;
  if (threads <= 1) {
    // The back substitutions run behind the pass, block by block from the
    // last, while the pass's own work hides their chains' latency and the
    // coefficients they form are still in the cache.
    Tally t;
    ClearShapeEdges(N, marks.max_bits, marks.min_bits);
    int32_t crossings = 0;
    BackAhead ahead{l, u};
    PassBlocksBehind(
        kernel_, L, U,
        [&](int32_t m, int32_t lower_at_most, int32_t upper_at_most) {
          return std::pair(lower_.interval_at(m, lower_at_most),
                           upper_.interval_at(m, upper_at_most));
        },
        ahead, h, N, marks, between, t, crossings);
    crossings += EndCrossing(h, N);
    counts = {t.at_or_above_03, t.above_005, t.nan};
    marks.crossings = crossings;
    return true;
  }

  // On two or three threads the solve runs as on one (solving each list on
  // a thread of its own measured slower there: the chains are at their
  // latency either way, and the coefficients then have to cross cores),
  // then all threads evaluate the envelopes and subtract their mean, each
  // taking a fixed run of the blocks of kBlock samples, and mark what they
  // finished. Each block's values depend on nothing but its samples and the
  // counts are integer sums, so the thread count changes no bit. The words
  // on each side of a border between two runs need samples of both, and
  // are marked after the barrier.
  //
  // From four threads on, threads 0 and 1 solve one list each (thread 0
  // both, should the system have refused the others), publishing how far
  // each back substitution has come, and the other threads evaluate their
  // runs behind it: block by block from the run's end, each as soon as both
  // lists' coefficients of its intervals are final. The back substitutions
  // go from the signal's end, so the runs of threads 0 and 1 are the first
  // ones, which they take up when their solve is done, and shorter where
  // the others finish first (solver_share_). Each thread keeps its run at
  // the same place from one iteration to the next: blocks handed out in any
  // order measured twice the time, their samples moving between the cores'
  // caches.
  std::atomic<int32_t> at_or_above_03{0};
  std::atomic<int32_t> above_005{0};
  std::atomic<bool> nan{false};
  std::atomic<bool> zero_widths{false};
  std::atomic<int32_t> crossings{0};
  const bool apart = threads >= kSolveApartFrom;
  // The first knot from which each list's coefficients are final.
  Progress lower_final;
  Progress upper_final;
  // Sleepers are woken about eight times along a back substitution.
  lower_final.reset(lower_.K, lower_.K / 8);
  upper_final.reset(upper_.K, upper_.K / 8);
  // When each thread finished its run, for solver_share_.
  constexpr int32_t kMostTimed = 64;
  std::array<int64_t, kMostTimed> done_at{};
  const double share = solver_share_;
  int32_t ran = 1;
  ClearShapeEdges(N, marks.max_bits, marks.min_bits);
  team.run(threads, [&](int32_t me, int32_t count) {
    if (me == 0) ran = count;
    Tally t;
    int32_t marked = 0;
    // The words whose neighbours lie in the blocks first .. end-1.
    const auto mark_from = [&](int32_t first) {
      return first == 0 ? 1 : std::min(first * kBlock + 64, N - 1);
    };
    const auto mark_to = [&](int32_t end) { return end == blocks ? N - 1 : end * kBlock - 64; };
    const auto even_start = [](int32_t from, int32_t to, int32_t k, int32_t parts) {
      return from + static_cast<int32_t>(static_cast<int64_t>(to - from) * k / parts);
    };
    int32_t first = even_start(0, blocks, me, count);
    int32_t end = even_start(0, blocks, me + 1, count);
    if (!apart) {
      if (first < end) {
        const int32_t border = first * kBlock;
        PassBlocks(kernel_, L, lower_.interval_at(border), U, upper_.interval_at(border), h, N,
                   first, end, mark_from(first), mark_to(end), marks, between, t, marked);
      }
    } else {
      const auto solve = [&](Solver& solver, Progress& final_from) {
        if (!RunKernel(kernel_, [&] { return SweepAlone(solver); })) {
          // Published below: the blocks waiting for this list then give up.
          zero_widths.store(true, std::memory_order_relaxed);
        } else {
          while (solver.back_four_left()) {
            const int32_t stop = solver.back - kPublishEvery;
            RunKernel(kernel_, [&] { BackDownTo(solver, stop); });
            final_from.publish(solver.back + 1);
          }
          RunKernel(kernel_, [&] { BackRest(solver); });
        }
        final_from.publish(INT32_MIN, true);
      };
      if (me == 0) solve(l, lower_final);
      if (me == 1 || count == 1) solve(u, upper_final);
      const int32_t solvers = std::min(count, 2);
      if (count > solvers) {
        const auto solver_blocks = std::clamp(
            static_cast<int32_t>(std::lround(share * blocks / count)), 0, blocks / solvers);
        if (me < solvers) {
          first = me * solver_blocks;
          end = first + solver_blocks;
        } else {
          first = even_start(solvers * solver_blocks, blocks, me - solvers, count - solvers);
          end = even_start(solvers * solver_blocks, blocks, me - solvers + 1, count - solvers);
        }
      }
      // From the run's end, each block once both lists' knots from the
      // interval of its first sample on are final; a block's words are
      // marked once the block after it in the run is done.
      for (int32_t block = end - 1; block >= first; --block) {
        const int32_t from = block * kBlock;
        const int32_t il = lower_.interval_at(from);
        const int32_t iu = upper_.interval_at(from);
        lower_final.wait_at_most(il);
        upper_final.wait_at_most(iu);
        if (zero_widths.load(std::memory_order_relaxed)) break;
        PassBlocks(kernel_, L, il, U, iu, h, N, block, block + 1, 0, 0, marks, between, t, marked);
        const int32_t lo = block == first ? mark_from(first) : from + 64;
        const int32_t hi = block == end - 1 ? mark_to(end) : std::min(from + kBlock + 64, N - 1);
        marked += MarkShapeRange(h, lo, hi, marks.max_bits, marks.min_bits, kernel_);
      }
      if (me < kMostTimed) {
        done_at[static_cast<std::size_t>(me)] =
            std::chrono::steady_clock::now().time_since_epoch().count();
      }
    }
    team.barrier();
    if (!zero_widths.load(std::memory_order_relaxed) && first < end && first > 0) {
      const int32_t at = first * kBlock;
      marked += MarkShapeRange(h, std::max(at - 64, 1), std::min(at + 64, N - 1), marks.max_bits,
                               marks.min_bits, kernel_);
    }
    at_or_above_03.fetch_add(t.at_or_above_03, std::memory_order_relaxed);
    above_005.fetch_add(t.above_005, std::memory_order_relaxed);
    crossings.fetch_add(marked, std::memory_order_relaxed);
    if (t.nan) nan.store(true, std::memory_order_relaxed);
  });
  if (apart && ran > 2) {
    // The runs of threads 0 and 1 shrink while they finish last and grow
    // while the others do, up to an even share.
    const auto timed = static_cast<std::ptrdiff_t>(std::min(ran, kMostTimed));
    const int64_t solvers_done = std::max(done_at[0], done_at[1]);
    const int64_t others_done = *std::max_element(done_at.begin() + 2, done_at.begin() + timed);
    constexpr double kShareStep = 0.05;
    solver_share_ = std::clamp(
        solver_share_ + (solvers_done > others_done ? -kShareStep : kShareStep), 0.0, 1.0);
  }
  // A zero width leaves h untouched for the plain spline to report.
  if (zero_widths.load()) return false;
  counts = {at_or_above_03.load(), above_005.load(), nan.load()};
  marks.crossings = crossings.load() + EndCrossing(h, N);
  return true;
}

}  // namespace vardel::detail
