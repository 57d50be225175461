// vardel-sweep: every combination of a grid of num_IMF and Hurst_threshold
// values from one decomposition per channel, each written as Vardel would
// write it, with a summary table.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vardel/vardel.hpp"

struct SweepSettings {
  std::vector<int32_t> num_imfs;   // in the order given, without repeats
  std::vector<double> thresholds;  // in the order given, without repeats
  std::string input_file;
  std::string output_dir;
  int32_t threads = 0;           // 0: the OpenMP default
  vardel::MethodOptions method;  // --dither, --seed, --crossfade, --drop-residue
};

struct SweepCommand {
  std::optional<SweepSettings> settings;  // present: run the sweep
  int exit_status = 0;                    // otherwise: end with this status
};

// argv, program name first: --help and --version print and end with 0; a
// bad option or argument prints one line on `err` and ends with 2.
SweepCommand ParseSweepCommand(std::span<const char* const> args, std::ostream& out,
                               std::ostream& err);

// Runs vardel-sweep on argv and returns the exit status.
int RunSweep(std::span<const char* const> args, std::ostream& out, std::ostream& err);
