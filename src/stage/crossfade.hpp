// The cross-fade at the window edges: where the cut IMF changes from one
// window to the next, the IMFs on which the two choices differ blend from
// the old choice to the new instead of switching at the edge.
#pragma once

#include <cstdint>
#include <span>

#include "stage/rebuild.hpp"

namespace vardel::detail {

// The weight of the new choice at sample j (from 0) of a fade of `length`
// samples: (2j + 1) / (2 length).
double FadeWeight(int32_t j, int32_t length);

// Rewrites, around each edge w * 1024 (w = 1 .. windows - 1) where
// cut_rows[w - 1] and cut_rows[w] differ, the `length` samples from
// w * 1024 - length / 2 on: `base` (the residue; empty: 0.0), plus the rows
// both choices keep in row order, plus the weight of the choice that keeps
// the others times their sum in row order. `output` holds the walk's rebuild
// over `base` and stays as it is elsewhere. length in 0 .. 1024.
void CrossFade(RowSpans rows, std::span<const double> base, std::span<const int32_t> cut_rows,
               int32_t length, std::span<double> output);

}  // namespace vardel::detail
