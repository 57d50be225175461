/*
 * Splits a signal into IMF rows, then rebuilds it with a separate choice, for each window, of the
 * rows to keep. One buffer carries the samples throughout: it starts as a copy of the signal,
 * turns into the residue once the rows are subtracted, and gets the rows below each window's cut
 * added back. Choosing the cuts only reads the table, so that part runs in parallel, while window
 * events and sample writes follow in window order on the calling thread. The console variant adds
 * no arithmetic and only hangs its texts on the stage's events.
 */
#include "driver/rebuild.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "emd_estimator/emd_estimator.hpp"
#include "emd_estimator/threads.hpp"
#include "hig/hig.hpp"

namespace {

constexpr double kHurstOffset = 2.0;
// A NaN compares false with any threshold and could never be a hit; as 1.0 it is one whenever the
// threshold lies below 1.0.
constexpr double kNanReplacement = 1.0;
constexpr const char* kWalkText = "Estimando valores de H e reconstruindo o sinal... ";

// output[s] += rows 0 .. cut_row - 1 at s, in ascending row order.
void AddRowsBack(const ImfTable& imfs, int32_t cut_row, int32_t from, int32_t to,
                 std::vector<double>& output) {
  for (int32_t s = from; s < to; ++s) {
    double v = output[s];
    // Each addition rounds, so summing the rows first and adding that sum once could change the
    // last bits of the output. With cut_row 4, rows 0 to 3 return and row 4 onward stays out.
    for (int32_t r = 0; r < cut_row; ++r) v = v + imfs.row(r)[s];
    output[s] = v;
  }
}

}  // namespace

WindowChoice ChooseCutRow(const ImfTable& imfs, int32_t start, double Hurst_threshold,
                          hig_estimator& estimator, std::vector<double>* exponents) {
  WindowChoice choice;
  // Stands when no candidate exceeds the threshold: the window then loses the last row alone.
  choice.cut_row = imfs.rows() - 1;
  if (exponents) exponents->clear();
  for (int32_t k = kFirstCandidateRow; k < imfs.rows(); ++k) {
    double H = kHurstOffset + estimator.gen_hig(imfs.row(k).data() + start, kWindowLength);
    if (exponents) exponents->push_back(H);
    if (choice.hit) continue;  // only the full report looks past the hit
    if (std::isnan(H)) {
      H = kNanReplacement;
      ++choice.nan_count;
    }
    if (H > Hurst_threshold) {
      choice.cut_row = k;
      choice.hit = true;
      if (!exponents) break;
    }
  }
  return choice;
}

int32_t WindowCount(int32_t count) {
  // 2048 and 3071 samples give 1 window, 3072 give 2. Without the guard, 2000 samples would also
  // give 1, because -48 / 1024 truncates to 0.
  return count < kWindowLength ? 0 : (count - kWindowLength) / kWindowHop + 1;
}

std::string ShortSignalError(int32_t count) {
  if (count >= kWindowLength) return {};
  return "signal has " + std::to_string(count) + " samples; at least " +
         std::to_string(kWindowLength) + " are needed for one window";
}

RebuildOutcome RunStage(std::span<const double> signal, int32_t num_IMF, double Hurst_threshold,
                        std::ostream& diagnostics, const StageEvents& events) {
  RebuildOutcome outcome;
  const auto count = static_cast<int32_t>(signal.size());
  outcome.error = ShortSignalError(count);
  if (!outcome.error.empty()) return outcome;
  std::vector<double>& output = outcome.output;
  output.assign(signal.begin(), signal.end());

  emd_estimator decomposer(diagnostics);
  if (const EmdSizing sized = decomposer.set_emd(kSiftingLimit, num_IMF, count);
      sized != EmdSizing::ok) {
    // The signal was already copied in, and a refusal must not hand it back as a result.
    outcome.output.clear();
    outcome.error = DescribeSizing(sized, num_IMF, count);
    return outcome;
  }
  if (events.decomposing) events.decomposing();
  if (events.sifting) decomposer.set_progress(events.sifting);
  const ImfTable& imfs = decomposer.dec_emd(signal);

  for (int32_t s = 0; s < count; ++s) {
    double v = output[s];
    for (int32_t r = 0; r < num_IMF; ++r) v = v - imfs.row(r)[s];
    output[s] = v;
  }
  if (events.decomposed) events.decomposed(decomposer, output);

  // Windows are independent: their cut rows are chosen in parallel, a batch
  // at a time, and then handed on and rebuilt in window order, so the events
  // and the samples are those of the one-thread walk.
  const int32_t windows = WindowCount(count);
  const int32_t threads = std::max(1, DefaultThreads());
  const int32_t batch = threads * 8;
  // Slots are reused from batch to batch, which bounds the memory: with 8 threads and 100 windows
  // there are 64 slots, and the second batch fills slots 0 to 35.
  const auto slots = static_cast<std::size_t>(std::min(batch, windows));
  std::vector<hig_estimator> estimators(static_cast<std::size_t>(threads));
  std::vector<WindowChoice> choices(slots);
  std::vector<std::vector<double>> exponents(events.every_exponent ? slots : 0);

  WalkTotals totals;
  totals.windows = windows;
  int32_t cut_row = num_IMF - 1;
  for (int32_t first = 0; first < windows; first += batch) {
    const int32_t last = std::min(first + batch, windows);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) if (threads > 1)
    for (int32_t window = first; window < last; ++window) {
      const auto slot = static_cast<std::size_t>(window - first);
      // Each window writes its own slot and each thread uses its own estimator, so the loop needs
      // no lock.
      choices[slot] = ChooseCutRow(imfs, window * kWindowHop, Hurst_threshold,
                                   estimators[ThreadIndex()],
                                   events.every_exponent ? &exponents[slot] : nullptr);
    }
    for (int32_t window = first; window < last; ++window) {
      const auto slot = static_cast<std::size_t>(window - first);
      const int32_t w = window * kWindowHop;
      const WindowChoice& choice = choices[slot];
      if (events.window) {
        WindowVisit visit{window, w, count, choice, {}};
        // This is a view into the slot, which a later batch overwrites; a handler that keeps the
        // exponents must copy them.
        if (events.every_exponent) visit.exponents = exponents[slot];
        events.window(visit);
      }
      if (choice.hit) {
        totals.hit_sum = totals.hit_sum + static_cast<double>(choice.cut_row + 1);
        ++totals.hit_count;
      }
      cut_row = choice.cut_row;
      // Windows overlap by half, so each rebuilds just its first 1024 samples and no row is added
      // twice. With 5000 samples, three windows cover 0 to 3071 and the tail 3072 to 4999.
      AddRowsBack(imfs, cut_row, w, w + kWindowHop, output);
    }
  }
  // The tail, from the last window's second half on, takes its choice.
  AddRowsBack(imfs, cut_row, (windows - 1) * kWindowHop + kWindowHop, count, output);

  if (events.finished) events.finished(totals);
  return outcome;
}

RebuildOutcome RebuildSignal(std::span<const double> signal, int32_t num_IMF,
                             double Hurst_threshold, bool verbose, std::ostream& console,
                             SiftingProgress sifting) {
  StageEvents events;
  events.decomposing = [&] {
    if (verbose) console << "Calculando IMFs... " << std::flush;
  };
  events.sifting = std::move(sifting);
  events.decomposed = [&](const emd_estimator&, std::span<const double>) {
    if (verbose) console << "100% " << std::endl;
  };
  events.window = [&](const WindowVisit& visit) {
    if (verbose) {
      // Widened before multiplying, since a start of 30,000,000 times 100 would overflow 32 bits.
      console << kWalkText << static_cast<int64_t>(visit.start) * 100 / visit.count << "% \r"
              << std::flush;
    }
    // Printed even when verbose is off, once for each NaN met up to the window's hit.
    for (int32_t i = 0; i < visit.choice.nan_count; ++i) {
      console << "Atencao: ocorrencia de nan no calculo de H.\n" << std::endl;
    }
  };
  events.finished = [&](const WalkTotals& totals) {
    if (verbose) {
      console << kWalkText << "100% " << std::endl;
      console << "Valor medio da primeira IMF extraida: " << totals.average() << std::endl;
    } else {
      console << "### FIM ###" << std::endl;
    }
  };
  return RunStage(signal, num_IMF, Hurst_threshold, console, events);
}
