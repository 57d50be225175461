// Turns the command line into run settings, or into the exit status of a
// run that ends with the usage text, the wrong-count message or a refusal.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "programs/number_readers.hpp"

struct RunSettings {
  std::string input_file;
  std::string output_file;
  int32_t num_IMF = 0;
  double Hurst_threshold = 0.0;
  bool verbose = true;
};

struct CommandLine {
  std::optional<RunSettings> settings;  // present: start a run
  int exit_status = 0;                  // otherwise: end with this status
};

// `args` is argv as given to main, program name first.
CommandLine ParseCommandLine(std::span<const char* const> args, std::ostream& out,
                             std::ostream& err);
