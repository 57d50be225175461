// What vardel-inspect keeps of one channel's processing run.
#pragma once

#include <cstdint>
#include <vector>

#include "stage/rebuild.hpp"

struct InspectedWindow {
  int32_t start = 0;  // first sample of the window's 2048
  vardel::detail::WindowChoice choice;
  std::vector<double> exponents;  // rows 3 .. num_IMF - 1, NaN kept
};

struct InspectedChannel {
  int32_t number = 1;  // counted from 1, in file order
  int32_t samples = 0;
  std::vector<InspectedWindow> windows;
  vardel::detail::WalkTotals totals;
  std::vector<int32_t> iterations;  // sifting iterations of each IMF row
  std::vector<double> periods;      // each IMF row's mean period in samples (NaN: none)
  std::string figure_error;         // why its figure could not be drawn; empty: drawn
};
