// Turns vardel-inspect's command line into its settings, or into the exit
// status of a run that ends with the usage text, the version or a refusal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "vardel/vardel.hpp"

struct InspectSettings {
  std::string input_file;
  int32_t num_IMF = 0;
  double Hurst_threshold = 0.0;
  std::filesystem::path output_dir;
  vardel::MethodOptions method;  // --dither, --seed, --crossfade, --drop-residue
};

struct InspectCommandLine {
  std::optional<InspectSettings> settings;  // present: start a run
  int exit_status = 0;                      // otherwise: end with this status
};

// `args` is argv as given to main, program name first. No argument or
// --help prints the usage text and --version the version, on `out`; any
// other count than four is refused on `err` with the usage text, and
// num_IMF is read as Vardel reads it. The options --dither RMS, --seed N,
// --crossfade N and --drop-residue (also as --name=value) may stand
// anywhere; every other argument is one of the four.
InspectCommandLine ParseInspectCommandLine(std::span<const char* const> args, std::ostream& out,
                                           std::ostream& err);
