#include "emd_estimator/emd_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "emd_estimator/spline.hpp"
#include "emd_estimator/statistics.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "emd_estimator/threads.hpp"

namespace vardel::detail {

namespace {

template <typename T>
std::unique_ptr<T[]> Storage(int32_t n) {
  return std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(n));
}

// Copies the first `count` entries of an extrema list into a work array.
template <typename T>
void CopyList(std::span<const T> from, T* to) {
  for (std::size_t m = 0; m < from.size(); ++m) to[m] = from[m];
}

}  // namespace

emd_estimator::emd_estimator() : emd_estimator(vardel::EventSink{}) {}

emd_estimator::emd_estimator(vardel::EventSink events)
    : events_(std::move(events)), threads_(ThreadCount()) {}

int32_t emd_estimator::chunks() const {
  // Below this a pass is too short to pay for waking threads.
  constexpr int32_t kSamplesPerThread = 1 << 15;
  constexpr int32_t kMostThreads = 8;
  return std::clamp(std::min(threads_, n_samples / kSamplesPerThread), 1, kMostThreads);
}

emd_estimator::~emd_estimator() = default;

EmdSizing emd_estimator::set_emd(int32_t max_iter_, int32_t num_imf_, int32_t n) {
  if (num_imf_ < 0 || n < 0) return EmdSizing::negative_count;
  if (n > kMaxEmdSamples) return EmdSizing::too_long;

  release();  // the previous sizing goes before the new one is allocated

  const auto rows = static_cast<std::size_t>(num_imf_);
  const auto samples = static_cast<std::size_t>(n);
  if (samples != 0 && rows > SIZE_MAX / sizeof(double) / samples) return EmdSizing::out_of_memory;
  try {
    // The one allocation num_imf multiplies: asked for without throwing, so
    // that a table beyond memory is refused the same way everywhere (under
    // AddressSanitizer a throwing new that fails aborts instead). The
    // table's unique_ptr owns it at once; make_unique has no nothrow form.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
    imfs.data_.reset(new (std::nothrow) double[rows * samples]);
    if (!imfs.data_) throw std::bad_alloc();
    residue = Storage<double>(n);
    row_iterations.assign(rows, 0);
    pair_.reserve(n);
  } catch (const std::bad_alloc&) {
    release();
    return EmdSizing::out_of_memory;
  }
  imfs.rows_ = num_imf_;
  imfs.samples_ = n;
  max_iter = max_iter_;
  num_imf = num_imf_;
  n_samples = n;
  return EmdSizing::ok;
}

const ImfTable& emd_estimator::dec_emd(std::span<const double> x) {
  const int32_t n = n_samples;
  for (int32_t m = 0; m < n; ++m) residue[m] = x[m];
  extrema.Init(n);
  if (kernel_ != Kernel::plain) {
    // The extrema go straight into the envelopes' knot lists.
    extrema.place_lists(pair_.minima_x(), pair_.minima_y(), pair_.maxima_x(), pair_.maxima_y());
  }

  for (int32_t i = 0; i < num_imf; ++i) {
    if (kernel_ == Kernel::plain) {
      extrema.minmax(residue.get(), n);
    } else {
      extrema.minmax_crossings(residue.get(), n, chunks(), kernel_);
    }
    std::span<double> h = imfs.row(i);
    for (int32_t m = 0; m < n; ++m) h[m] = residue[m];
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

    for (int32_t m = 0; m < n; ++m) residue[m] = residue[m] - h[m];
  }

  extrema.Free();
  return imfs;
}

void emd_estimator::release() {
  imfs = ImfTable{};
  env_lower.reset();
  env_upper.reset();
  env_mean.reset();
  env_amp.reset();
  min_pos.reset();
  max_pos.reset();
  min_val.reset();
  max_val.reset();
  residue.reset();
  extrema.Free();
  max_iter = 0;
  n_samples = 0;
  num_imf = 0;
  row_iterations.clear();
}

void emd_estimator::ensure_envelope_arrays() {
  if (env_lower) return;
  const int32_t n = n_samples;
  env_lower = Storage<double>(n);
  env_upper = Storage<double>(n);
  env_mean = Storage<double>(n);
  env_amp = Storage<double>(n);
  min_pos = Storage<int32_t>(n);
  max_pos = Storage<int32_t>(n);
  min_val = Storage<double>(n);
  max_val = Storage<double>(n);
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
  if (n_min > 3 && n_max > 3) {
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

int32_t emd_estimator::sift_row(int32_t row, std::span<double> h) {
  const int32_t n = n_samples;
  int32_t j = 0;
  while (j < max_iter) {
    const int32_t n_min = extrema.Min();
    const int32_t n_max = extrema.Max();
    const std::span<const int32_t> min_x = extrema.Min_x();
    const std::span<const double> min_y = extrema.Min_y();
    const std::span<const int32_t> max_x = extrema.Max_x();
    const std::span<const double> max_y = extrema.Max_y();

    // Symmetry points; a comparison with a NaN is false and yields the end.
    int32_t a;
    if (min_x[0] > max_x[0]) {
      a = (h[0] > min_y[0]) ? max_x[0] : 0;
    } else {
      a = (max_y[0] > h[0]) ? min_x[0] : 0;
    }
    int32_t b;
    if (min_x[n_min - 1] > max_x[n_max - 1]) {
      b = (max_y[n_max - 1] > h[n - 1]) ? min_x[n_min - 1] : n - 1;
    } else {
      b = (h[n - 1] > min_y[n_min - 1]) ? max_x[n_max - 1] : n - 1;
    }

    const bool two_per_side = n_min > 3 && n_max > 3;
    SiftCounts counts;
    bool fused = kernel_ != Kernel::plain;
    if (fused) {
      pair_.prepare(min_x, min_y, max_x, max_y, n, a, b, two_per_side);
      fused = pair_.solve_and_subtract(h.data(), n, chunks(), counts);
    }
    if (!fused) {
      counts = subtract_mean_plain(h, a, b);
    } else {
      if (counts.saw_nan) {
        ensure_envelope_arrays();
        // Replay the envelopes through the plain spline for its NaN reports,
        // lower envelope first.
        SplineInto(spline_ws_, static_cast<int32_t>(pair_.lower_x().size()), pair_.lower_x().data(),
                   pair_.lower_y().data(), n, env_lower.get(), events_);
        SplineInto(spline_ws_, static_cast<int32_t>(pair_.upper_x().size()), pair_.upper_x().data(),
                   pair_.upper_y().data(), n, env_upper.get(), events_);
      }
    }
    ++j;
    if (progress_) progress_(row, num_imf, j);

    int32_t crossings = 0;
    if (kernel_ == Kernel::plain) {
      extrema.minmax(h.data(), n);
      for (int32_t m = 1; m < n; ++m) {
        if (h[m - 1] * h[m] < 0.0) ++crossings;
      }
    } else {
      crossings = extrema.minmax_crossings(h.data(), n, chunks(), kernel_);
    }
    const int32_t extrema_after = extrema.Min() + extrema.Max();

    const int32_t mismatch = extrema_after - crossings;
    if (kRatioTolerance * static_cast<double>(n) > static_cast<double>(counts.above_005) &&
        counts.at_or_above_03 == 0 && mismatch <= 1 && mismatch >= -1) {
      break;
    }
    if (extrema_after <= 3) break;
  }
  return j;
}

void emd_estimator::Free() {
  env_lower.reset();
  env_upper.reset();
  min_pos.reset();
  max_pos.reset();
  min_val.reset();
  max_val.reset();
}

std::optional<double> HurstFromVariances(const ImfTable& imfs, int32_t first, int32_t last) {
  if (first < 1 || first > last || last > imfs.rows()) return std::nullopt;
  const int32_t count = last - first + 1;
  std::vector<double> xs(static_cast<std::size_t>(count));
  std::vector<double> ys(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const int32_t q = first + i;
    xs[i] = static_cast<double>(q);
    ys[i] = std::log(Variance(imfs.row(q - 1).data(), imfs.samples())) / std::log(2.0);
  }
  const double slope = LinReg(xs.data(), ys.data(), count);
  return 0.5 * slope + 1.0;
}

std::optional<double> emd_estimator::hurst_emd(int32_t first, int32_t last) const {
  return HurstFromVariances(imfs, first, last);
}

}  // namespace vardel::detail
