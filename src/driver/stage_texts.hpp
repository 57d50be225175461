// The Vardel program's texts around the processing stage: its progress,
// warning, summary and closing lines, and the spline's reports, printed
// from the stage's events.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "stage/rebuild.hpp"

// The stage through the library (Decompose, then Choose stopping at each
// window's hit) with Vardel's progress, warning and summary texts on
// `console`.
// `sifting`, when given, also hears the decomposer's progress; `threads`
// caps the decomposition's and the walk's threads (0: the default budget).
vardel::Result<std::vector<double>> RebuildSignal(std::span<const double> signal, int32_t num_IMF,
                                                  double Hurst_threshold, bool verbose,
                                                  std::ostream& console,
                                                  vardel::detail::SiftingProgress sifting = {},
                                                  int32_t threads = 0);
// The same on a signal it takes over: the decomposer forms the residue in
// its storage, so the stage holds no copy of the input. A table beyond
// memory goes to a scratch file in `scratch_folder` (the output's folder;
// see DecomposeOptions::scratch_folder).
vardel::Result<std::vector<double>> RebuildSignal(std::vector<double>&& signal, int32_t num_IMF,
                                                  double Hurst_threshold, bool verbose,
                                                  std::ostream& console,
                                                  vardel::detail::SiftingProgress sifting = {},
                                                  int32_t threads = 0,
                                                  const std::string& scratch_folder = {});
