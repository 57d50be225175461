// The sifting method in one place: the decomposition row by row, each row
// sifted by the plain loops (the extrema one sample at a time, each
// envelope built on its own by the spline, their mean subtracted, the stop
// rules) as the statement the fast paths are held to. The fast kernels run
// sift_row_fast (emd_estimator.cpp) on the same rows and give these bits.
#include <cmath>
#include <cstddef>
#include <utility>

#include "emd_estimator/emd_estimator.hpp"
#include "emd_estimator/spline.hpp"
#include "emd_estimator/stop_rule.hpp"

namespace vardel::detail {

namespace {

template <typename T>
void CopyList(std::span<const T> from, T* to) {
  for (std::size_t m = 0; m < from.size(); ++m) to[m] = from[m];
}

}  // namespace

const ImfTable& emd_estimator::decompose(std::span<const double> x, std::span<double> residue) {
  const int32_t n = n_samples;
  if (num_imf == 0) {
    imfs.seal();
    return imfs;
  }
  // Without storage of the caller's the residue is kept in the last row,
  // which is the last to be sifted and starts as the residue left by the
  // rows before it: no array of its own. Nothing reads the residue after
  // the last row then (with the table on file, an array that stands in for
  // the last row until it is written).
  const bool in_last_row = residue.empty();
  if (in_last_row) {
    residue = imfs.residue_row();
    for (int32_t m = 0; m < n; ++m) residue[m] = x[m];
  }
  if (kernel_ == Kernel::plain) {
    extrema.Init(n);
  } else {
    // The extrema go straight into the envelopes' knot lists.
    extrema.InitPlaced(n, pair_.minima_x(), pair_.minima_y(), pair_.maxima_x(), pair_.maxima_y());
  }

  split_.reset(chunks(), timed_split_);
  for (int32_t i = 0; i < num_imf; ++i) {
    // Each row's iterations cost less than the row's before (fewer
    // extrema): both ways of running them are timed afresh.
    split_.forget();
    if (kernel_ == Kernel::plain) {
      extrema.minmax(residue.data(), n);
    } else {
      extrema.minmax_crossings(residue.data(), n, team_, split_.next(), kernel_);
    }
    const bool h_is_residue = in_last_row && i == num_imf - 1;
    std::span<double> h = h_is_residue ? residue : imfs.sifting_row(i);
    if (!h_is_residue) {
      for (int32_t m = 0; m < n; ++m) h[m] = residue[m];
    }
    if (progress_) progress_(i, num_imf, 0);

    row_iterations[i] = 0;
    if (extrema.Min() <= 2 || extrema.Max() <= 2) {
      // Too few extrema to sift: the residue moves into the last row.
      if (i != num_imf - 1) {
        for (int32_t m = 0; m < n; ++m) h[m] = 0.0;
      }
    } else {
      row_iterations[i] = sift_row(i, h);
    }

    if (!h_is_residue) {
      for (int32_t m = 0; m < n; ++m) residue[m] = residue[m] - h[m];
    }
    imfs.keep_row(i, h);
  }

  extrema.Free();
  imfs.seal();
  return imfs;
}

int32_t emd_estimator::sift_row(int32_t row, std::span<double> h) {
  return kernel_ == Kernel::plain ? sift_row_plain(row, h) : sift_row_fast(row, h);
}

// The extrema of h are those of the last search (at least three of each
// kind). Each iteration: the symmetry points, both envelopes, their mean
// subtracted from h, the extrema and sign changes of the new h, the stop
// rules.
int32_t emd_estimator::sift_row_plain(int32_t row, std::span<double> h) {
  const int32_t n = n_samples;
  int32_t j = 0;
  while (j < max_iter) {
    const auto [a, b] =
        SymmetryPoints(h, extrema.Min_x(), extrema.Min_y(), extrema.Max_x(), extrema.Max_y());
    const SiftCounts counts = subtract_mean_plain(h, a, b);
    ++j;
    if (progress_) progress_(row, num_imf, j);

    extrema.minmax(h.data(), n);
    int32_t crossings = 0;
    for (int32_t m = 1; m < n; ++m) {
      if (h[m - 1] * h[m] < 0.0) ++crossings;
    }
    if (SiftingStops(counts, n, extrema.Min() + extrema.Max(), crossings)) break;
  }
  return j;
}

SiftCounts emd_estimator::subtract_mean_plain(std::span<double> h, int32_t a, int32_t b) {
  ensure_envelope_arrays();
  const int32_t n = n_samples;
  const int32_t n_min = extrema.Min();
  const int32_t n_max = extrema.Max();
  CopyList(extrema.Min_x(), min_pos.get());
  CopyList(extrema.Min_y(), min_val.get());
  CopyList(extrema.Max_x(), max_pos.get());
  CopyList(extrema.Max_y(), max_val.get());
  SplineWorkspace& ws = spline_ws_;
  if (TwoKnotsPerSide(n_min, n_max)) {
    SplineMirror2Into(ws, n_min, min_pos.get(), min_val.get(), n, a, b, env_lower.get(), events_);
    SplineMirror2Into(ws, n_max, max_pos.get(), max_val.get(), n, a, b, env_upper.get(), events_);
  } else {
    SplineMirrorInto(ws, n_min, min_pos.get(), min_val.get(), n, env_lower.get(), events_);
    SplineMirrorInto(ws, n_max, max_pos.get(), max_val.get(), n, env_upper.get(), events_);
  }

  SiftCounts counts;
  for (int32_t m = 0; m < n; ++m) {
    env_mean[m] = 0.5 * (env_lower[m] + env_upper[m]);
    h[m] = h[m] - env_mean[m];
    env_amp[m] = 0.5 * (env_upper[m] - env_lower[m]);
    const double r = std::fabs(env_mean[m] / env_amp[m]);
    if (r >= kRatioLimit) ++counts.at_or_above_03;
    if (r > kRatioTolerance) ++counts.above_005;
  }
  return counts;
}

std::pair<int32_t, int32_t> SymmetryPoints(std::span<const double> h,
                                           std::span<const int32_t> min_x,
                                           std::span<const double> min_y,
                                           std::span<const int32_t> max_x,
                                           std::span<const double> max_y) {
  const auto n = static_cast<int32_t>(h.size());
  const std::size_t last_min = min_x.size() - 1;
  const std::size_t last_max = max_x.size() - 1;
  // A comparison with a NaN is false and yields the end.
  int32_t a;
  if (min_x[0] > max_x[0]) {
    a = (h[0] > min_y[0]) ? max_x[0] : 0;
  } else {
    a = (max_y[0] > h[0]) ? min_x[0] : 0;
  }
  int32_t b;
  if (min_x[last_min] > max_x[last_max]) {
    b = (max_y[last_max] > h[n - 1]) ? min_x[last_min] : n - 1;
  } else {
    b = (h[n - 1] > min_y[last_min]) ? max_x[last_max] : n - 1;
  }
  return {a, b};
}

}  // namespace vardel::detail
