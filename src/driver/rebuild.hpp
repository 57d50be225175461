// The processing stage: decomposition, windowed Hurst selection and
// reconstruction of one single-channel signal.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

class ImfTable;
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

struct RebuildOutcome {
  std::vector<double> output;  // the rebuilt signal, when error is empty
  std::string error;           // why the stage refused, naming the sizes
};

// Decomposes `signal` into num_IMF rows, walks it in windows of 2048 with a
// hop of 1024 and rebuilds it without each window's cut row and the slower
// ones. Progress, warnings and the summary go to `console`.
RebuildOutcome RebuildSignal(std::span<const double> signal, int32_t num_IMF,
                             double Hurst_threshold, bool verbose, std::ostream& console);
