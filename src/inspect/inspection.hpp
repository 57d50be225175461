// What vardel-inspect keeps of one channel's processing run: the walk's
// windows as the library reports them (vardel::WindowReport), its totals
// (vardel::Choice) and what the decomposition tells of each IMF row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The first IMF row that can be cut (IMF 4): the candidates of a choice
// are IMFs 4 .. num_IMF (vardel::Choice::candidates).
inline constexpr int32_t kFirstCandidateRow = 3;

// One window's choice.
struct WindowCut {
  int32_t cut_row = 0;  // the IMF number cut there, less one
  bool hit = false;     // an exponent exceeded the threshold
  int32_t nan_count = 0;
};

struct InspectedWindow {
  int32_t start = 0;  // first sample of the window's 2048
  WindowCut choice;
  std::vector<double> exponents;  // rows 3 .. num_IMF - 1, NaN kept
};

// The walk's totals, as vardel::Choice holds them.
struct WalkCount {
  int32_t windows = 0;
  int32_t hit_count = 0;
  double hit_sum = 0.0;  // IMF numbers (row + 1) of the hit windows' cut rows
  // hit_sum / hit_count, as vardel::Choice::average_cut_imf: NaN when no
  // window found a hit.
  double average() const { return hit_sum / static_cast<double>(hit_count); }
};

struct InspectedChannel {
  int32_t number = 1;  // counted from 1, in file order
  int32_t samples = 0;
  std::vector<InspectedWindow> windows;
  WalkCount totals;
  std::vector<int32_t> iterations;  // sifting iterations of each IMF row
  std::vector<double> periods;      // each IMF row's mean period in samples (NaN: none)
  std::string figure_error;         // why its figure could not be drawn; empty: drawn
};
