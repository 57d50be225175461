// The sifting's first stop rule, in one place for the plain and the fused
// passes: the ratio of the envelopes' mean to their half spread may reach
// kRatioLimit at no sample and exceed kRatioTolerance at fewer than that
// fraction of the samples.
#pragma once

namespace vardel::detail {

inline constexpr double kRatioLimit = 0.3;
inline constexpr double kRatioTolerance = 0.05;

}  // namespace vardel::detail
