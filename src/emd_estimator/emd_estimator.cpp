#include "emd_estimator/emd_estimator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <string>

#include "emd_estimator/spline.hpp"
#include "emd_estimator/statistics.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "system/threads.hpp"

namespace vardel::detail {

namespace {

template <typename T>
std::unique_ptr<T[]> Storage(int32_t n) {
  return std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(n));
}

// What a failed write or map of the table's scratch file throws out of the
// decomposition: out_of_memory (the table was put on file for want of
// memory) with the table's sizes and the errno, which the caller completes
// with where the file was and what the memory held.
vardel::Error ScratchWriteError(const ImfTable& table, int error_number) {
  vardel::Error error = EmdOutOfMemory(table.rows(), table.samples());
  error.error_number = error_number;
  return error;
}

}  // namespace

std::span<double> ImfTable::residue_row() {
  if (!on_file()) return row(rows_ - 1);
  if (!work_residue_) {
    work_residue_ = Storage<double>(samples_);
    AdviseHugePages(work_residue_.get(), static_cast<std::size_t>(samples_) * sizeof(double));
  }
  return {work_residue_.get(), static_cast<std::size_t>(samples_)};
}

void ImfTable::keep_row(int32_t i, std::span<const double> h) {
  if (!on_file()) return;  // h is the row itself
  const std::size_t offset =
      static_cast<std::size_t>(i) * static_cast<std::size_t>(samples_) * sizeof(double);
  if (const int fault = file_.Write(offset, h); fault != 0) throw ScratchWriteError(*this, fault);
}

void ImfTable::seal() {
  if (!on_file()) return;
  work_row_.reset();
  work_residue_.reset();
  const std::size_t bytes =
      static_cast<std::size_t>(rows_) * static_cast<std::size_t>(samples_) * sizeof(double);
  if (const int fault = file_.Map(bytes); fault != 0) throw ScratchWriteError(*this, fault);
}

emd_estimator::emd_estimator() : emd_estimator(vardel::EventSink{}) {}

emd_estimator::emd_estimator(vardel::EventSink events)
    : events_(std::move(events)), threads_(ThreadCount()) {}

int32_t emd_estimator::chunks() const {
  // Below this a pass is too short to pay for waking threads: an iteration
  // splits from 2^16 samples, below which one thread measured as fast on
  // idle cores (every iteration split against one thread: 1.13 x at 2^16,
  // 0.83 x at 2^17, 0.96 x at 2^18). More than eight threads were never
  // measured, so none are used.
  constexpr int32_t kSamplesPerThread = 1 << 15;
  constexpr int32_t kMostThreads = 8;
  return std::clamp(std::min(threads_, n_samples / kSamplesPerThread), 1, kMostThreads);
}

emd_estimator::~emd_estimator() = default;

vardel::Result<bool> CheckEmdCounts(int32_t num_imf, int64_t n) {
  if (num_imf < 0 || n < 0) {
    vardel::Error error = vardel::MakeError(vardel::ErrorKind::invalid_argument);
    error.num_imf = num_imf;
    error.count = n;
    error.detail = num_imf < 0 ? "num_IMF " + std::to_string(num_imf) +
                                     " is negative; the number of IMFs must be 0 or more"
                               : "a signal of " + std::to_string(n) + " samples";
    return error;
  }
  if (n > kMaxEmdSamples) {
    vardel::Error error = vardel::MakeError(vardel::ErrorKind::too_long);
    error.count = n;
    error.needed = kMaxEmdSamples;
    return error;
  }
  return true;
}

vardel::Error EmdOutOfMemory(int32_t num_imf, int64_t n) {
  vardel::Error error = vardel::MakeError(vardel::ErrorKind::out_of_memory);
  error.num_imf = num_imf;
  error.count = n;
  return error;
}

vardel::Result<bool> emd_estimator::set_emd(int32_t max_iter_, int32_t num_imf_, int32_t n,
                                            ScratchFile scratch) {
  if (vardel::Result<bool> counts = CheckEmdCounts(num_imf_, n); !counts) return counts;

  release();  // the previous sizing goes before the new one is allocated

  const auto rows = static_cast<std::size_t>(num_imf_);
  const auto samples = static_cast<std::size_t>(n);
  if (samples != 0 && rows > SIZE_MAX / sizeof(double) / samples) {
    return EmdOutOfMemory(num_imf_, n);
  }
  try {
    if (scratch.is_open()) {
      // The rows go to the file: one row in memory, sifted there.
      imfs.file_ = std::move(scratch);
      imfs.work_row_ = Storage<double>(n);
      AdviseHugePages(imfs.work_row_.get(), samples * sizeof(double));
    } else {
      // The one allocation num_imf multiplies: asked for without throwing, so
      // that a table beyond memory is refused the same way everywhere (under
      // AddressSanitizer a throwing new that fails aborts instead). The
      // table's unique_ptr owns it at once; make_unique has no nothrow form.
      // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
      imfs.data_.reset(new (std::nothrow) double[rows * samples]);
      if (!imfs.data_) throw std::bad_alloc();
      AdviseHugePages(imfs.data_.get(), rows * samples * sizeof(double));
    }
    row_iterations.assign(rows, 0);
    pair_.reserve(n);
  } catch (const std::bad_alloc&) {
    release();
    return EmdOutOfMemory(num_imf_, n);
  }
  imfs.rows_ = num_imf_;
  imfs.samples_ = n;
  max_iter = max_iter_;
  num_imf = num_imf_;
  n_samples = n;
  return true;
}

const ImfTable& emd_estimator::dec_emd(std::span<const double> x) { return decompose(x, {}); }

const ImfTable& emd_estimator::dec_emd_in_place(std::span<double> x) { return decompose(x, x); }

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

int32_t emd_estimator::sift_row_fast(int32_t row, std::span<double> h) {
  const int32_t n = n_samples;
  int32_t j = 0;
  while (j < max_iter) {
    const auto started = std::chrono::steady_clock::now();
    const int32_t threads = split_.next();
    const std::span<const int32_t> min_x = extrema.Min_x();
    const std::span<const double> min_y = extrema.Min_y();
    const std::span<const int32_t> max_x = extrema.Max_x();
    const std::span<const double> max_y = extrema.Max_y();
    const auto [a, b] = SymmetryPoints(h, min_x, min_y, max_x, max_y);

    // Both envelopes solved and evaluated inside the pass that subtracts
    // their mean and marks the new h's shapes; a knot interval of zero width
    // leaves h to the plain loops, which report it.
    pair_.prepare(min_x, min_y, max_x, max_y, n, a, b,
                  TwoKnotsPerSide(extrema.Min(), extrema.Max()));
    SiftCounts counts;
    ShapeMarks marks{extrema.max_marks(), extrema.min_marks(), 0, extrema.max_kept(),
                     extrema.min_kept()};
    const bool fused = pair_.solve_and_subtract(h.data(), n, team_, threads, counts, marks);
    if (!fused) {
      counts = subtract_mean_plain(h, a, b);
    } else if (counts.saw_nan) {
      pair_.report_nans(n, events_);
    }
    ++j;
    if (progress_) progress_(row, num_imf, j);

    int32_t crossings = 0;
    if (fused) {
      extrema.walk_marked(h.data(), n, team_, threads);
      crossings = marks.crossings;
    } else {
      crossings = extrema.minmax_crossings(h.data(), n, team_, threads, kernel_);
    }
    split_.took(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count());
    if (SiftingStops(counts, n, extrema.Min() + extrema.Max(), crossings)) break;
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

vardel::Result<double> HurstFromVariances(const ImfTable& imfs, int32_t first, int32_t last) {
  if (first < 1 || first > last || last > imfs.rows()) {
    vardel::Error error = vardel::MakeError(vardel::ErrorKind::invalid_argument);
    error.detail = "IMF range " + std::to_string(first) + " .. " + std::to_string(last) +
                   " is not within 1 .. " + std::to_string(imfs.rows());
    error.num_imf = imfs.rows();
    return error;
  }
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

vardel::Result<double> emd_estimator::hurst_emd(int32_t first, int32_t last) const {
  return HurstFromVariances(imfs, first, last);
}

}  // namespace vardel::detail
