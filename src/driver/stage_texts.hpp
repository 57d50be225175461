// The Vardel program's texts around each channel's processing: its
// progress, warning, summary and closing lines, and the spline's reports,
// printed as steps of vardel::Process.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "programs/status_line.hpp"
#include "vardel/vardel.hpp"

// Where and how Vardel's texts of each channel go.
struct VardelTexts {
  bool verbose = true;
  // The stream channel c's console text goes to.
  std::function<std::ostream&(int32_t channel)> console;
  // Hears the decomposer's progress of channel c, when given.
  std::function<void(int32_t channel, int32_t row, int32_t rows, int32_t iteration)> sifting;
  // Once channel c's closing lines are written, or it failed (`ok` false).
  std::function<void(int32_t channel, bool ok)> done;
  // Where a table beyond memory goes (DecomposeOptions::scratch_folder).
  std::string scratch_folder;
};

// The steps that print `texts` on each channel of Process: "Calculando
// IMFs... " once the decomposer is sized, the spline's reports, "100% ",
// each window's progress and NaN warning, and the closing lines ("Valor
// medio da primeira IMF extraida: ..." or "### FIM ###"). The channels keep
// no decomposition beyond their own run (ChannelSteps::keep false).
vardel::ChannelSteps VardelSteps(const VardelTexts& texts);

// The walk's options of a Vardel run: each window's estimates stop at its
// first hit, as the program has always made it.
vardel::ChooseOptions VardelWalk(int32_t threads = 0);

// A signal of one channel through Process with Vardel's texts on `console`.
// `sifting`, when given, also hears the decomposer's progress; `threads`
// caps the decomposition's and the walk's threads (0: the default budget).
// A table beyond memory goes to a scratch file in `scratch_folder` (see
// DecomposeOptions::scratch_folder).
// Its rebuilt samples, or the error of a run that stopped.
vardel::Result<std::vector<double>> RebuildSignal(std::span<const double> signal, int32_t num_IMF,
                                                  double Hurst_threshold, bool verbose,
                                                  std::ostream& console, SiftingShown sifting = {},
                                                  int32_t threads = 0,
                                                  const std::string& scratch_folder = {});
