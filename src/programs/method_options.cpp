/*
 * Reads the command-line options that change the decomposition's result, and warns of exact
 * silence in an input. A caller asks IsMethodOption first, then MethodOptionTakesValue, and passes
 * name and value to ReadMethodOption, which writes into the caller's options. The silence warning
 * is separate and depends on whether dither is on.
 */
#include "programs/method_options.hpp"

#include <charconv>
#include <cstdio>
#include <ostream>
#include <vector>

const char* const kMethodOptionsHelp =
    "  --dither RMS       add white Gaussian noise of this rms before the\n"
    "                     decomposition (default 0: none); see docs/method.md\n"
    "  --seed N           the dither's seed, 0 to 2^64 - 1 (default 0)\n"
    "  --crossfade N      blend the choices of two windows over N samples (0 to\n"
    "                     1024) around each edge where the cut changes (default 0)\n"
    "  --drop-residue     take the residue out with the cut IMFs\n";

bool IsMethodOption(std::string_view name) {
  return name == "--dither" || name == "--seed" || name == "--crossfade" ||
         name == "--drop-residue";
}

// True for unknown names as well, so the name must have passed IsMethodOption.
bool MethodOptionTakesValue(std::string_view name) { return name != "--drop-residue"; }

// Sets one field of `options` per call and leaves them untouched on a refusal. A name that matches
// none of the tests is read as --crossfade.
vardel::Result<bool> ReadMethodOption(std::string_view name, const std::string& value,
                                      vardel::MethodOptions& options) {
  const std::string quoted = std::string(name) + " \"" + value + "\"";
  const auto refused = [&quoted](const char* why) {
    vardel::Error error = vardel::MakeError(vardel::ErrorKind::invalid_argument);
    error.detail = quoted + why;
    return error;
  };
  if (name == "--drop-residue") {
    options.keep_residue = false;
    return true;
  }
  if (name == "--dither") {
    // One number, read as a threshold is read.
    const vardel::Result<std::vector<double>> rms = vardel::ParseThresholdList(value);
    // The parser accepts lists, so a value holding several numbers parses and has to be refused by
    // its count.
    if (!rms || rms->size() != 1) return refused(" is not a number");
    options.dither.rms = rms->front();
    return true;
  }
  const char* const first = value.data();
  const char* const last = value.data() + value.size();
  if (name == "--seed") {
    uint64_t seed = 0;
    const auto [end, error] = std::from_chars(first, last, seed);
    // from_chars stops at the first character it cannot use: "12x" yields 12 with `end` at the x,
    // which `end != last` refuses. 18446744073709551616, one past the largest seed, comes back as
    // an error code.
    if (value.empty() || error != std::errc() || end != last || value[0] == '-' ||
        value[0] == '+') {
      return refused(" is not a seed of 0 to 18446744073709551615");
    }
    options.dither.seed = seed;
    return true;
  }
  const vardel::Result<std::vector<int32_t>> samples = vardel::ParseNumImfList(value);
  if (!samples || samples->size() != 1) return refused(" is not a count of samples");
  options.crossfade = samples->front();
  return true;
}

// Prints one line for each entry marked `warn`, and nothing when the signal is dithered.
void WarnExactSilence(std::ostream& err, std::string_view program, const vardel::Signal& signal,
                      std::string_view remedy, bool dithered) {
  if (dithered) return;
  for (const vardel::Silence& silence : vardel::ExactSilence(signal.samples, signal.channels())) {
    if (!silence.warn) continue;
    char percent[32];
    // Formatted apart from `err`, so the stream's own precision and flags stay as they were; 12.34
    // prints as 12.3.
    std::snprintf(percent, sizeof percent, "%.1f", silence.percent());
    err << program << ": warning: " << signal.path;
    if (signal.channels() > 1) err << ": channel " << silence.channel;
    err << ": " << percent << " % of the samples lie in runs of " << vardel::kSilenceRun
        << " or more exact zeros, where the residue holds the signal and a cut exposes it; "
        << remedy << "; see docs/method.md, \"Exact silence\"" << std::endl;
  }
}
