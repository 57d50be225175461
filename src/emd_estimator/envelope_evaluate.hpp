// The evaluation of both envelopes and the subtraction of their mean, one
// block of samples at a time, in the layouts the envelope pair chooses
// between: interval by interval, each sample on its own interval (AVX2), and
// both envelopes fused over wide intervals; the ratio counts of the first
// stop rule beside. Every layout gives the plain spline's values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emd_estimator/envelope_solve.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "kernel/vectors.hpp"

namespace vardel::detail {

// The coefficients of one envelope's intervals; d is formed for one block
// at a time (FormD).
struct Coefficients {
  const int32_t* x;
  const double *y, *b, *c;
};

struct Tally {
  int32_t at_or_above_03 = 0;
  int32_t above_005 = 0;
  bool nan = false;
};

// Samples per block: what a block's pass touches of h, the knots and the d
// it forms stays in the core's own caches. 1024 measured 1.00 to 1.03 x
// the time of an iteration of 2^20 samples and of a decomposition, 4096
// 0.98 to 1.00 x: the size is not critical within that range.
constexpr int32_t kBlock = 2048;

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

// The same counts as two pairs of lanes, for the baseline: there a vector
// of four doubles is two SSE registers, and the compiler splits comparisons
// of four lanes into scalar code, which measured a third of the baseline's
// iteration on tones (7.9 ns a sample against 6.2 for the plain loops).
struct PairTally {
  Mask2 at_or_above_03[2] = {};
  Mask2 above_005[2] = {};
  Mask2 nan[2] = {};
  void add_to(Tally& t) const {
    for (int half = 0; half < 2; ++half) {
      for (int lane = 0; lane < 2; ++lane) {
        t.at_or_above_03 += static_cast<int32_t>(at_or_above_03[half][lane]);
        t.above_005 += static_cast<int32_t>(above_005[half][lane]);
        t.nan |= nan[half][lane] != 0;
      }
    }
  }
};

// SubtractFour two lanes at a time, each lane's operations as there.
template <bool kRatios>
__attribute__((always_inline)) inline void SubtractFour(const Vec4& lo, const Vec4& up,
                                                        double* __restrict h, PairTally& lanes) {
  const Vec2 lo_half[2] = {__builtin_shufflevector(lo, lo, 0, 1),
                           __builtin_shufflevector(lo, lo, 2, 3)};
  const Vec2 up_half[2] = {__builtin_shufflevector(up, up, 0, 1),
                           __builtin_shufflevector(up, up, 2, 3)};
  for (std::ptrdiff_t half = 0; half < 2; ++half) {
    const Vec2 l = lo_half[half];
    const Vec2 u = up_half[half];
    lanes.nan[half] |= (l != l) | (u != u);
    const Vec2 mean = 0.5 * (l + u);
    Store(h + 2 * half, Load<Vec2>(h + 2 * half) - mean);
    if constexpr (kRatios) {
      const Vec2 r = Abs(mean / (0.5 * (u - l)));
      lanes.at_or_above_03[half] -= (r >= kRatioLimit);
      lanes.above_005[half] -= (r > kRatioTolerance);
    }
  }
}

// h[m] -= the mean of the two envelopes for `count` samples, four at a time,
// with the ratio counts when `kRatios`.
template <bool kRatios, class Lanes>
inline void SubtractBlock(const double* __restrict lower, const double* __restrict upper,
                          double* __restrict h, int32_t count, Tally& tally) {
  Lanes lanes;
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
template <bool kRatios, class Lanes>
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
  Lanes lanes;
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
// 8 and 32 measured 0.99 to 1.01 x the time of a whole decomposition of
// 2^16 samples (noise, tones), within the spread.
constexpr int32_t kWideRun = 16;

// A block's samples are evaluated each on its own interval once both
// envelopes' intervals there number more than a third of its samples (knots
// closer than six samples apart on average). Against the layout interval by
// interval, 3 measured 0.96 x the time of a whole decomposition of noise
// (2^16 samples, 0.93 to 0.97 in two sittings) with the iterations of three
// tones (eight samples an interval) unchanged; 2 (closer than four) was the
// earlier choice, and 4 took 1.15 x the time on those tones and 0.96 x on
// the noise; 1 took 1.07 x and 1.10 x the time of both decompositions.
constexpr int32_t kShortIntervals = 3;

// One block of samples, from .. to-1: both envelopes evaluated from their
// intervals il and iu at `from` (left at those of `to`) and their mean
// subtracted from h, the ratios counted while `ratios`.
// `ahead`, where given, runs the back substitutions' next steps between the
// groups of samples.
// `Lanes`: the counts of the groups of four, LaneTally with AVX2 and
// PairTally on the baseline (each kernel's body holds only its own).
template <class Lanes>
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
      EvaluateAndSubtractWide<true, Lanes>(L, dl, il, U, du, iu, h, from, to, t);
    } else {
      EvaluateAndSubtractWide<false, Lanes>(L, dl, il, U, du, iu, h, from, to, t);
    }
    return;
  }
  alignas(32) double lower[kBlock];
  alignas(32) double upper[kBlock];
  EvaluateBlock(L, dl, il, lower, from, to);
  EvaluateBlock(U, du, iu, upper, from, to);
  if (ratios) {
    SubtractBlock<true, Lanes>(lower, upper, h + from, to - from, t);
  } else {
    SubtractBlock<false, Lanes>(lower, upper, h + from, to - from, t);
  }
}

// Whether counts this high already fail the first stop rule's ratio tests.
inline bool BreaksRuleOne(const Tally& t, int32_t N) {
  return !RatiosHold(t.at_or_above_03, t.above_005, N);
}

}  // namespace vardel::detail
