#include "stage/crossfade.hpp"

#include <algorithm>

namespace vardel::detail {

double FadeWeight(int32_t j, int32_t length) {
  return static_cast<double>(2 * j + 1) / static_cast<double>(2 * length);
}

void CrossFade(RowSpans rows, std::span<const double> base, std::span<const int32_t> cut_rows,
               int32_t length, std::span<double> output) {
  if (length <= 0) return;
  const auto windows = static_cast<int32_t>(cut_rows.size());
  for (int32_t w = 1; w < windows; ++w) {
    // A cut row of -1 keeps no row, as a cut row of 0 does.
    const int32_t before = std::max(cut_rows[static_cast<std::size_t>(w - 1)], 0);
    const int32_t after = std::max(cut_rows[static_cast<std::size_t>(w)], 0);
    if (before == after) continue;
    const int32_t both = std::min(before, after);
    const int32_t either = std::max(before, after);
    // Within the signal: an edge lies one hop or more from either end.
    const auto start = static_cast<std::size_t>(w * kWindowHop - length / 2);
    for (int32_t j = 0; j < length; ++j) {
      const std::size_t s = start + static_cast<std::size_t>(j);
      double v = base.empty() ? 0.0 : base[s];
      for (int32_t r = 0; r < both; ++r) v = v + rows[r][s];
      double differing = 0.0;
      for (int32_t r = both; r < either; ++r) differing = differing + rows[r][s];
      // The rows past `both` belong to the later window's choice when it
      // keeps more, else to the earlier one's, whose weight falls as the
      // later one's rises.
      const double weight =
          after > before ? FadeWeight(j, length) : FadeWeight(length - 1 - j, length);
      output[s] = v + weight * differing;
    }
  }
}

}  // namespace vardel::detail
