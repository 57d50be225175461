// Turns the command line into run settings, or into the exit status of a
// run that ends with the usage text, the wrong-count message or a refusal.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// num_IMF as Vardel reads it (atoi's reading); a negative count, or one
// beyond 2,147,483,647, is refused with one line on `err` under the name of
// `program`. A text that is not wholly a count (a sign and digits: "8.5",
// "eight", " 8") is read all the same, with one warning line on `err` that
// gives the value.
std::optional<int32_t> ParseNumImf(const char* text, std::ostream& err,
                                   std::string_view program = "Vardel");

// Hurst_threshold as Vardel reads it (atof's reading), with one warning
// line on `err` when the conversion does not read the whole text ("0,5",
// "eight", " 0.5").
double ReadThreshold(const char* text, std::ostream& err, std::string_view program = "Vardel");

// `args` is argv as given to main, program name first.
CommandLine ParseCommandLine(std::span<const char* const> args, std::ostream& out,
                             std::ostream& err);
