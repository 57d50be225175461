// When the sifting of a row stops, in one place for the plain loops and the
// fast passes: the iteration limit, the two rules and their limits, and the
// choice of mirrored knots the envelopes are built with.
#pragma once

#include <cstdint>

namespace vardel::detail {

// The most sifting iterations a row takes.
inline constexpr int32_t kSiftingLimit = 600;

// The ratio of the envelopes' mean to their half spread may reach
// kRatioLimit at no sample and exceed kRatioTolerance at fewer than that
// fraction of the samples.
inline constexpr double kRatioLimit = 0.3;
inline constexpr double kRatioTolerance = 0.05;

// The ratio counts of one iteration. They are exact while they let the first
// rule hold; the fused pass stops counting once they no longer can, so
// beyond that point they only say that the rule fails.
struct SiftCounts {
  int32_t at_or_above_03 = 0;  // samples whose mean-to-spread ratio is >= kRatioLimit
  int32_t above_005 = 0;       // samples whose ratio is > kRatioTolerance
  bool saw_nan = false;        // an envelope sample was NaN (reports are due)
};

// Whether ratio counts this high over n samples still let the first rule
// hold: none at or above kRatioLimit, fewer than kRatioTolerance * n above
// kRatioTolerance. The counts only grow along a pass, so once this is false
// it stays false.
inline bool RatiosHold(int32_t at_or_above_03, int32_t above_005, int32_t n) {
  return at_or_above_03 == 0 &&
         kRatioTolerance * static_cast<double>(n) > static_cast<double>(above_005);
}

// Whether the row's sifting stops after an iteration whose ratios were
// `counts` and whose result h has `extrema` extrema (minima and maxima,
// alternating) and `crossings` sign changes: the first rule (the ratios
// hold and the counts of extrema and of sign changes differ by at most
// one), or too few extrema left to build envelopes on.
inline bool SiftingStops(const SiftCounts& counts, int32_t n, int32_t extrema, int32_t crossings) {
  const int32_t mismatch = extrema - crossings;
  const bool first_rule =
      RatiosHold(counts.at_or_above_03, counts.above_005, n) && mismatch <= 1 && mismatch >= -1;
  return first_rule || extrema <= 3;
}

// Whether the envelopes are mirrored with two knots a side about the
// symmetry points (else one about the signal's ends): when both lists hold
// more than three extrema.
inline bool TwoKnotsPerSide(int32_t n_min, int32_t n_max) { return n_min > 3 && n_max > 3; }

}  // namespace vardel::detail
