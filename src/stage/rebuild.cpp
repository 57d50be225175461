#include "stage/rebuild.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "emd_estimator/emd_estimator.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "hig/hig.hpp"
#include "system/threads.hpp"

namespace vardel::detail {

namespace {

constexpr double kHurstOffset = 2.0;
constexpr double kNanReplacement = 1.0;

// output[s] += rows 0 .. cut_row - 1 at s, in ascending row order.
void AddRowsBack(RowSpans rows, int32_t cut_row, int32_t from, int32_t to,
                 std::span<double> output) {
  for (int32_t s = from; s < to; ++s) {
    double v = output[s];
    for (int32_t r = 0; r < cut_row; ++r) v = v + rows[r][s];
    output[s] = v;
  }
}

// The input minus the given rows, sample by sample in row order: the
// residue of a decomposition into those rows.
void InputMinusRows(std::span<const double> signal, RowSpans rows, std::vector<double>& out) {
  out.assign(signal.begin(), signal.end());
  for (std::size_t s = 0; s < out.size(); ++s) {
    double v = out[s];
    for (const std::span<const double> row : rows) v = v - row[s];
    out[s] = v;
  }
}

// Window `window` of `windows` rebuilds its first hop of samples with rows
// 0 .. cut_row - 1 added back; the last one also the tail after it, to the
// end of the signal.
void AddWindowBack(RowSpans rows, int32_t window, int32_t windows, int32_t cut_row,
                   std::span<double> output) {
  const int32_t from = window * kWindowHop;
  const int32_t to =
      window == windows - 1 ? static_cast<int32_t>(output.size()) : from + kWindowHop;
  AddRowsBack(rows, cut_row, from, to, output);
}

int32_t Candidates(int32_t rows) { return std::max(0, rows - kFirstCandidateRow); }

// One candidate's verdict: a NaN exponent counts as 1.0 (and is counted for
// its warning), and a hit is strictly above the threshold. True on a hit,
// with row k made the cut row.
bool Considered(double H, int32_t k, double Hurst_threshold, WindowChoice& choice) {
  if (std::isnan(H)) {
    H = kNanReplacement;
    ++choice.nan_count;
  }
  if (!(H > Hurst_threshold)) return false;
  choice.cut_row = k;
  choice.hit = true;
  return true;
}

}  // namespace

std::vector<std::span<const double>> RowsOf(const ImfTable& imfs) {
  std::vector<std::span<const double>> rows;
  rows.reserve(static_cast<std::size_t>(imfs.rows()));
  for (int32_t r = 0; r < imfs.rows(); ++r) rows.push_back(imfs.row(r));
  return rows;
}

WindowChoice ChooseCutRow(RowSpans rows, int32_t start, double Hurst_threshold,
                          hig_estimator& estimator, std::vector<double>* exponents) {
  const auto row_count = static_cast<int32_t>(rows.size());
  WindowChoice choice;
  choice.cut_row = row_count - 1;
  if (exponents) exponents->clear();
  for (int32_t k = kFirstCandidateRow; k < row_count; ++k) {
    const double H = kHurstOffset + estimator.gen_hig(rows[k].data() + start, kWindowLength);
    if (exponents) exponents->push_back(H);
    if (choice.hit) continue;  // only the full report looks past the hit
    if (Considered(H, k, Hurst_threshold, choice) && !exponents) break;
  }
  return choice;
}

WindowChoice ChooseFromExponents(std::span<const double> exponents, int32_t rows,
                                 double Hurst_threshold) {
  WindowChoice choice;
  choice.cut_row = rows - 1;
  for (int32_t k = kFirstCandidateRow; k < rows; ++k) {
    const double H = exponents[static_cast<std::size_t>(k - kFirstCandidateRow)];
    if (Considered(H, k, Hurst_threshold, choice)) break;
  }
  return choice;
}

int32_t WindowCount(int32_t count) {
  return count < kWindowLength ? 0 : (count - kWindowLength) / kWindowHop + 1;
}

vardel::Result<bool> CheckOneWindow(int64_t count) {
  if (count >= kWindowLength) return true;
  vardel::Error error = vardel::MakeError(vardel::ErrorKind::too_short);
  error.count = count;
  error.needed = kWindowLength;
  return error;
}

namespace {

// Decompose, the residue formed in `consumed` when it is given (it holds the
// signal), else made from the signal once the decomposer's work arrays are
// gone, so that the two are never held at once.
vardel::Result<Decomposition> DecomposeInto(std::span<const double> signal,
                                            std::vector<double>* consumed, int32_t num_IMF,
                                            const vardel::EventSink& diagnostics,
                                            const DecomposeEvents& events) {
  // The length is checked before it is narrowed.
  if (vardel::Result<bool> counts = CheckEmdCounts(num_IMF, static_cast<int64_t>(signal.size()));
      !counts) {
    return counts.error();
  }
  const auto count = static_cast<int32_t>(signal.size());
  Decomposition decomposition;
  {
    emd_estimator decomposer(diagnostics);
    if (vardel::Result<bool> sized = decomposer.set_emd(
            kSiftingLimit, num_IMF, count,
            events.scratch != nullptr ? std::move(*events.scratch) : ScratchFile{});
        !sized) {
      return sized.error();
    }
    decomposer.set_threads(ThreadCount(events.threads));
    if (events.decomposing) events.decomposing();
    if (events.sifting) decomposer.set_progress(events.sifting);
    if (consumed != nullptr) {
      // The rows subtracted from the signal in row order as they are made:
      // the residue of InputMinusRows, bit for bit.
      decomposer.dec_emd_in_place(*consumed);
    } else {
      decomposer.dec_emd(signal);
    }
    decomposition.iterations.assign(decomposer.iterations().begin(), decomposer.iterations().end());
    decomposition.imfs = decomposer.take_table();
  }
  if (consumed != nullptr) {
    decomposition.residue = std::move(*consumed);
  } else {
    InputMinusRows(signal, RowsOf(decomposition.imfs), decomposition.residue);
  }
  return decomposition;
}

}  // namespace

vardel::Result<Decomposition> Decompose(std::span<const double> signal, int32_t num_IMF,
                                        const vardel::EventSink& diagnostics,
                                        const DecomposeEvents& events) {
  return DecomposeInto(signal, nullptr, num_IMF, diagnostics, events);
}

vardel::Result<Decomposition> DecomposeInPlace(std::vector<double>& signal, int32_t num_IMF,
                                               const vardel::EventSink& diagnostics,
                                               const DecomposeEvents& events) {
  return DecomposeInto(signal, &signal, num_IMF, diagnostics, events);
}

RowPrefix PrefixRows(std::span<const double> signal, const Decomposition& decomposition,
                     int32_t num_IMF) {
  RowPrefix prefix;
  const ImfTable& imfs = decomposition.imfs;
  for (int32_t r = 0; r < num_IMF; ++r) prefix.rows.push_back(imfs.row(r));
  if (num_IMF == imfs.rows()) {
    prefix.residue = decomposition.residue;
    return prefix;
  }
  // Row num_IMF - 1 was not sifted: the residue was exhausted there, and the
  // shorter decomposition holds in its last row what was left of the input.
  if (num_IMF > 0 && decomposition.iterations[static_cast<std::size_t>(num_IMF - 1)] == 0) {
    InputMinusRows(signal, RowSpans(prefix.rows).first(prefix.rows.size() - 1), prefix.last_row);
    prefix.rows.back() = prefix.last_row;
    prefix.same_rows = false;
  }
  InputMinusRows(signal, prefix.rows, prefix.residue_storage);
  prefix.residue = prefix.residue_storage;
  return prefix;
}

WalkTotals WalkWindows(RowSpans rows, double Hurst_threshold, std::span<double> output,
                       const WalkEvents& events) {
  const auto row_count = static_cast<int32_t>(rows.size());
  const auto count = static_cast<int32_t>(output.size());
  const bool known = !events.known_exponents.empty() || events.known_stride != 0;
  const bool every_exponent = events.every_exponent || known;
  const auto candidates = static_cast<std::size_t>(Candidates(row_count));

  // Windows are independent: their cut rows are chosen in parallel, a batch
  // at a time, and then handed on and rebuilt in window order, so the events
  // and the samples are those of the one-thread walk.
  const int32_t windows = WindowCount(count);
  const int32_t threads = known ? 1 : ThreadCount(events.threads);
  const int32_t batch = threads * 8;
  const auto slots = static_cast<std::size_t>(std::min(batch, windows));
  std::vector<hig_estimator> estimators(known ? 0 : static_cast<std::size_t>(threads));
  std::vector<WindowChoice> choices(slots);
  Team team;
  std::vector<std::vector<double>> exponents(every_exponent && !known ? slots : 0);

  WalkTotals totals;
  totals.windows = windows;
  for (int32_t first = 0; first < windows; first += batch) {
    const int32_t last = std::min(first + batch, windows);
    if (known) {
      for (int32_t window = first; window < last; ++window) {
        choices[static_cast<std::size_t>(window - first)] = ChooseFromExponents(
            events.known_exponents.subspan(static_cast<std::size_t>(window) * events.known_stride,
                                           candidates),
            row_count, Hurst_threshold);
      }
    } else {
      // Each thread takes the next window not yet taken.
      std::atomic<int32_t> next{first};
      team.run(threads, [&](int32_t me, int32_t) {
        for (int32_t window; (window = next.fetch_add(1, std::memory_order_relaxed)) < last;) {
          const auto slot = static_cast<std::size_t>(window - first);
          choices[slot] = ChooseCutRow(rows, window * kWindowHop, Hurst_threshold,
                                       estimators[static_cast<std::size_t>(me)],
                                       every_exponent ? &exponents[slot] : nullptr);
        }
      });
    }
    for (int32_t window = first; window < last; ++window) {
      const auto slot = static_cast<std::size_t>(window - first);
      const int32_t w = window * kWindowHop;
      const WindowChoice& choice = choices[slot];
      if (events.window) {
        WindowVisit visit{window, w, count, choice, {}};
        if (known) {
          visit.exponents = events.known_exponents.subspan(
              static_cast<std::size_t>(window) * events.known_stride, candidates);
        } else if (every_exponent) {
          visit.exponents = exponents[slot];
        }
        events.window(visit);
      }
      if (choice.hit) {
        totals.hit_sum = totals.hit_sum + static_cast<double>(choice.cut_row + 1);
        ++totals.hit_count;
      }
      AddWindowBack(rows, window, windows, choice.cut_row, output);
    }
  }
  return totals;
}

void RebuildFromCutRows(RowSpans rows, std::span<const int32_t> cut_rows,
                        std::span<double> output) {
  const auto windows = static_cast<int32_t>(cut_rows.size());
  for (int32_t window = 0; window < windows; ++window) {
    AddWindowBack(rows, window, windows, cut_rows[static_cast<std::size_t>(window)], output);
  }
}

std::vector<double> EstimateExponents(RowSpans rows, int32_t threads,
                                      const std::function<void()>& between_batches) {
  return EstimateRowExponents(rows, kFirstCandidateRow, threads, between_batches);
}

std::vector<double> EstimateRowExponents(RowSpans rows, int32_t first_row, int32_t threads,
                                         const std::function<void()>& between_batches) {
  const auto row_count = static_cast<int32_t>(rows.size());
  const auto candidates = static_cast<int64_t>(std::max(0, row_count - first_row));
  const int32_t windows = rows.empty() ? 0 : WindowCount(static_cast<int32_t>(rows.front().size()));
  std::vector<double> table(static_cast<std::size_t>(windows * candidates));
  if (candidates == 0) return table;
  const int32_t lanes = ThreadCount(threads);
  std::vector<hig_estimator> estimators(static_cast<std::size_t>(lanes));
  Team team;
  // One item per window and candidate row, each estimated on its own, a
  // batch of windows at a time.
  constexpr int64_t kBatchWindows = 128;
  const int64_t items = windows * candidates;
  for (int64_t first = 0; first < items; first += kBatchWindows * candidates) {
    if (between_batches && first > 0) between_batches();
    const int64_t last = std::min(items, first + kBatchWindows * candidates);
    // Each thread takes the next four items not yet taken.
    constexpr int64_t kTake = 4;
    std::atomic<int64_t> next{first};
    team.run(lanes, [&](int32_t me, int32_t) {
      hig_estimator& estimator = estimators[static_cast<std::size_t>(me)];
      for (int64_t from; (from = next.fetch_add(kTake, std::memory_order_relaxed)) < last;) {
        for (int64_t item = from; item < std::min(from + kTake, last); ++item) {
          const auto window = static_cast<int32_t>(item / candidates);
          const auto k = static_cast<int32_t>(item % candidates) + first_row;
          table[static_cast<std::size_t>(item)] =
              kHurstOffset +
              estimator.gen_hig(rows[k].data() + static_cast<std::ptrdiff_t>(window) * kWindowHop,
                                kWindowLength);
        }
      }
    });
  }
  return table;
}

}  // namespace vardel::detail
