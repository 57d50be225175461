// The processing stage: decomposition, windowed Hurst selection and
// reconstruction of one single-channel signal.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

class ImfTable;
class emd_estimator;
class hig_estimator;

inline constexpr int32_t kSiftingLimit = 600;
inline constexpr int32_t kWindowLength = 2048;
inline constexpr int32_t kWindowHop = 1024;
inline constexpr int32_t kFirstCandidateRow = 3;

// One window's verdict: the cut row, whether a candidate exceeded the
// threshold, and how many exponents were NaN (each one warned about).
struct WindowChoice {
  int32_t cut_row = 0;
  bool hit = false;
  int32_t nan_count = 0;
};

// Hurst exponents of rows 3 upward on the window starting at `start`, until
// the first one strictly above the threshold. `exponents`, when given,
// receives every candidate's exponent (NaN kept), also those past the hit.
WindowChoice ChooseCutRow(const ImfTable& imfs, int32_t start, double Hurst_threshold,
                          hig_estimator& estimator, std::vector<double>* exponents = nullptr);

// Windows of 2048 samples with a hop of 1024 that fit in `count` samples.
int32_t WindowCount(int32_t count);

// Why a signal of `count` samples is too short for the stage, naming the
// sizes; empty when it has room for one window.
std::string ShortSignalError(int32_t count);

// One window of the walk, as the stage hands it on in window order.
struct WindowVisit {
  int32_t index = 0;  // 0 for the window at sample 0
  int32_t start = 0;  // first sample; the window holds kWindowLength
  int32_t count = 0;  // samples in the signal
  WindowChoice choice;
  // Every candidate's exponent, rows 3 .. num_IMF - 1, NaN kept; empty
  // unless StageEvents::every_exponent is set.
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

// The decomposer's progress callback: as each row starts (iteration 0) and
// after each of its sifting iterations.
using SiftingProgress = std::function<void(int32_t row, int32_t rows, int32_t iteration)>;

// What a processing run tells its caller as it goes; every member may be
// left empty.
struct StageEvents {
  // Once the decomposer is sized (a refused sizing tells nothing), before
  // the decomposition.
  std::function<void()> decomposing;
  SiftingProgress sifting;
  // After the decomposition and the residue (input minus every row, in row
  // order), before the walk: the decomposer with its table and iterations.
  std::function<void(const emd_estimator& decomposer, std::span<const double> residue)> decomposed;
  std::function<void(const WindowVisit&)> window;  // each window, in window order
  bool every_exponent = false;                     // fill WindowVisit::exponents
  std::function<void(const WalkTotals&)> finished;  // after the tail
};

struct RebuildOutcome {
  std::vector<double> output;  // the rebuilt signal, when error is empty
  std::string error;           // why the stage refused, naming the sizes
};

// The stage itself, without texts of its own: decomposes `signal` into
// num_IMF rows (the decomposer's diagnostics go to `diagnostics`), walks it
// in windows of 2048 with a hop of 1024 and rebuilds it without each
// window's cut row and the slower ones, telling `events` as it goes.
RebuildOutcome RunStage(std::span<const double> signal, int32_t num_IMF, double Hurst_threshold,
                        std::ostream& diagnostics, const StageEvents& events);

// RunStage with Vardel's progress, warning and summary texts on `console`.
// `sifting`, when given, also hears the decomposer's progress.
RebuildOutcome RebuildSignal(std::span<const double> signal, int32_t num_IMF,
                             double Hurst_threshold, bool verbose, std::ostream& console,
                             SiftingProgress sifting = {});
