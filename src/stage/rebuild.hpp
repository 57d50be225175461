// The processing stage: decomposition, windowed Hurst selection and
// reconstruction of one single-channel signal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emd_estimator/emd_estimator.hpp"
#include "vardel/error.hpp"
#include "vardel/events.hpp"
#include "vardel/windows.hpp"

namespace vardel::detail {

class hig_estimator;

inline constexpr int32_t kWindowLength = vardel::kWindowLength;
inline constexpr int32_t kWindowHop = vardel::kWindowHop;
inline constexpr int32_t kFirstCandidateRow = 3;

// One window's verdict: the cut row, whether a candidate exceeded the
// threshold, and how many exponents were NaN (each one warned about).
struct WindowChoice {
  int32_t cut_row = 0;
  bool hit = false;
  int32_t nan_count = 0;
};

// The rows a walk reads, row 0 first, each borrowed for the walk.
using RowSpans = std::span<const std::span<const double>>;

// Every row of `imfs`, borrowed.
std::vector<std::span<const double>> RowsOf(const ImfTable& imfs);

// Hurst exponents of rows 3 upward on the window starting at `start`, until
// the first one strictly above the threshold. `exponents`, when given,
// receives every candidate's exponent (NaN kept), also those past the hit.
WindowChoice ChooseCutRow(RowSpans rows, int32_t start, double Hurst_threshold,
                          hig_estimator& estimator, std::vector<double>* exponents = nullptr);

// The same choice from one window's exponents already estimated: those of
// rows 3 .. rows - 1, NaN kept.
WindowChoice ChooseFromExponents(std::span<const double> exponents, int32_t rows,
                                 double Hurst_threshold);

// Windows of 2048 samples with a hop of 1024 that fit in `count` samples.
int32_t WindowCount(int32_t count);

// Whether a signal of `count` samples has room for one window; else
// too_short (count, needed): the one check of every walk.
vardel::Result<bool> CheckOneWindow(int64_t count);

// The decomposer's progress callback: as each row starts (iteration 0) and
// after each of its sifting iterations.
using SiftingProgress = std::function<void(int32_t row, int32_t rows, int32_t iteration)>;

// The first half of the stage: a decomposition, owned apart from the
// decomposer that made it.
struct Decomposition {
  ImfTable imfs;                    // row 0 the first (fastest) IMF
  std::vector<double> residue;      // the input minus every row, in row order
  std::vector<int32_t> iterations;  // sifting iterations of each row (0: not sifted)
};

// How a decomposition is run; every member may be left empty.
struct DecomposeEvents {
  // Once the decomposer is sized (a refused sizing tells nothing), before
  // the decomposition.
  std::function<void()> decomposing;
  SiftingProgress sifting;
  int32_t threads = 0;  // threads of the sifting passes; 0: the OpenMP default
  // An open, empty file the table's rows go to instead of memory (taken
  // over by the decomposition); a failed write throws an out_of_memory
  // vardel::Error with the errno.
  ScratchFile* scratch = nullptr;
};

// Decomposes `signal` into num_IMF rows with the sifting limit of 600 (the
// spline's reports go to `diagnostics` as events). Any length, the short ones
// included: the window walk is what needs 2048 samples. Fails as
// emd_estimator::set_emd refuses the sizing.
vardel::Result<Decomposition> Decompose(std::span<const double> signal, int32_t num_IMF,
                                        const vardel::EventSink& diagnostics,
                                        const DecomposeEvents& events = {});
// The same on a signal it consumes: the decomposer forms the residue in the
// signal's storage, which becomes the decomposition's residue (the signal is
// left as it was when the sizing is refused). The rows and the residue are
// those of the form above, bit for bit.
vardel::Result<Decomposition> DecomposeInPlace(std::vector<double>& signal, int32_t num_IMF,
                                               const vardel::EventSink& diagnostics,
                                               const DecomposeEvents& events = {});

// The rows and residue of a decomposition into num_IMF rows, taken from one
// into more. Rows are extracted one after another, so the first num_IMF
// rows are those of the shorter decomposition, except when its last row
// found the residue exhausted: the longer one then left it zero, while the
// shorter one moved the residue (the input minus the rows before) into it.
struct RowPrefix {
  std::vector<std::span<const double>> rows;  // borrowed from the decomposition or last_row
  std::vector<double> last_row;               // the moved residue, when it was needed
  std::vector<double> residue_storage;        // unless the residue is the decomposition's
  std::span<const double> residue;            // the input minus `rows`, in row order
  bool same_rows = true;                      // every row is the decomposition's own
};
// num_IMF must lie in 0 .. decomposition rows; `signal` is the decomposed input.
RowPrefix PrefixRows(std::span<const double> signal, const Decomposition& decomposition,
                     int32_t num_IMF);

// One window of the walk, as the stage hands it on in window order.
struct WindowVisit {
  int32_t index = 0;  // 0 for the window at sample 0
  int32_t start = 0;  // first sample; the window holds kWindowLength
  int32_t count = 0;  // samples in the signal
  WindowChoice choice;
  // Every candidate's exponent, rows 3 .. num_IMF - 1, NaN kept; empty
  // unless every exponent was asked for.
  std::span<const double> exponents;
};

// The hits of a whole walk.
struct WalkTotals {
  int32_t windows = 0;
  int32_t hit_count = 0;
  double hit_sum = 0.0;  // IMF numbers (row + 1) of the hit windows' cut rows
  // hit_sum / hit_count as a double: NaN when no window found a hit.
  double average() const { return hit_sum / static_cast<double>(hit_count); }
};

// How a window walk is run; every member may be left empty.
struct WalkEvents {
  std::function<void(const WindowVisit&)> window;  // each window, in window order
  bool every_exponent = false;  // estimate past the hit and fill WindowVisit::exponents
  // Exponents already estimated: window w's candidates start at
  // known_exponents[w * known_stride]; the walk then estimates nothing
  // (every exponent is handed on).
  std::span<const double> known_exponents;
  std::size_t known_stride = 0;
  int32_t threads = 0;  // 0: the OpenMP default
};

// The second half of the stage: walks windows of 2048 samples with a hop of
// 1024 over `rows` (at least 2048 samples each), and rebuilds `output`,
// which holds their residue, without each window's cut row and the slower
// ones. Windows are chosen in parallel a batch at a time and handed on in
// window order.
WalkTotals WalkWindows(RowSpans rows, double Hurst_threshold, std::span<double> output,
                       const WalkEvents& events);

// Every candidate's exponent of every window of `rows`: windows × (rows - 3)
// values, window after window. `between_batches`, when given, is called
// between batches of windows and may throw to stop.
std::vector<double> EstimateExponents(RowSpans rows, int32_t threads = 0,
                                      const std::function<void()>& between_batches = {});

// The same for every row from `first_row` on: windows × (rows - first_row)
// values, each the walk's own for a candidate row.
std::vector<double> EstimateRowExponents(RowSpans rows, int32_t first_row, int32_t threads = 0,
                                         const std::function<void()>& between_batches = {});

// The rebuild of the walk from cut rows chosen elsewhere, one per window
// (WindowCount of the rows' length, each in -1 .. rows - 1): `output`, which
// holds the residue of `rows`, gets rows 0 .. cut_row - 1 back over each
// window's first hop, the last window's also over the tail. With the walk's
// own cut rows the samples are the walk's.
void RebuildFromCutRows(RowSpans rows, std::span<const int32_t> cut_rows, std::span<double> output);

}  // namespace vardel::detail
