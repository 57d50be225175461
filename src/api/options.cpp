// The options that change a result (dither, cross-fade, the residue): their
// one check, their names in files and texts, the dither's noise, and the
// facts of exact digital silence that every front-end warns about.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api/state.hpp"
#include "stage/dither.hpp"
#include "vardel/vardel.hpp"

namespace vardel {

// Stops at the first option out of range, the dither before the cross-fade, and gives its name and
// value in the error. The seed and keep_residue are not checked.
Result<bool> CheckMethodOptions(const MethodOptions& options) {
  // The finite test is needed beside the sign test: NaN < 0.0 is false, so NaN would pass the
  // second test alone. A -0.0 passes and counts as no dither.
  if (!std::isfinite(options.dither.rms) || options.dither.rms < 0.0) {
    Error error = Fail(ErrorKind::invalid_argument,
                       "dither " + ThresholdText(options.dither.rms) +
                           " is no rms of noise; it must be 0 (none) or a finite number above 0");
    error.option = "dither";
    error.value = options.dither.rms;
    return error;
  }
  if (options.crossfade < 0 || options.crossfade > kMaxCrossfade) {
    Error error = Fail(ErrorKind::invalid_argument,
                       "cross-fade " + std::to_string(options.crossfade) + " is not within 0 .. " +
                           std::to_string(kMaxCrossfade) +
                           " samples (0: none; at most one hop, so that two fades never meet)");
    error.option = "crossfade";
    error.value = options.crossfade;
    return error;
  }
  return true;
}

// Adds a part just for an option that changes the result, in a fixed order, so a plain run has an
// empty tag. No dither, a cross-fade of 16 and a dropped residue give "_x16_nores".
std::string MethodOptionsTag(const MethodOptions& options) {
  std::string tag;
  if (options.dither.rms != 0.0) {
    // The seed belongs in the name: runs that differ in the seed alone have different noise and
    // would otherwise share one file name.
    tag += "_d" + ThresholdText(options.dither.rms) + "s" + std::to_string(options.dither.seed);
  }
  if (options.crossfade != 0) tag += "_x" + std::to_string(options.crossfade);
  if (!options.keep_residue) tag += "_nores";
  return tag;
}

std::string MethodOptionsText(const MethodOptions& options) {
  std::string text;
  const auto add = [&text](const std::string& part) {
    if (!text.empty()) text += "; ";
    text += part;
  };
  if (options.dither.rms != 0.0) {
    add("dither " + ThresholdText(options.dither.rms) + " rms, seed " +
        std::to_string(options.dither.seed));
  }
  if (options.crossfade != 0) add("cross-fade " + std::to_string(options.crossfade) + " samples");
  if (!options.keep_residue) add("residue dropped");
  return text.empty() ? "none" : text;
}

std::vector<double> DitherNoise(std::size_t count, uint64_t seed, int32_t channel,
                                std::size_t first, int32_t threads) {
  std::vector<double> values(count);
  detail::FillDitherNormals(values, seed, channel, first, threads);
  return values;
}

// An empty signal still gives one entry per channel, with zero counts; warn stays false there
// because it also asks for silent > 0.
std::vector<Silence> ExactSilence(std::span<const double> interleaved, int32_t channels) {
  // A count below 1 is read as one channel, which keeps the division below from a zero divisor.
  // Samples after the last whole frame are not looked at.
  const auto stride = static_cast<std::size_t>(channels < 1 ? 1 : channels);
  const std::size_t frames = interleaved.size() / stride;
  std::vector<Silence> facts(stride);
  for (std::size_t c = 0; c < stride; ++c) {
    Silence& silence = facts[c];
    silence.channel = static_cast<int32_t>(c) + 1;
    silence.samples = static_cast<int64_t>(frames);
    int64_t run = 0;
    // A run shorter than kSilenceRun counts towards longest but not towards silent or runs.
    const auto end_run = [&silence, &run] {
      if (run >= kSilenceRun) {
        silence.silent += run;
        ++silence.runs;
      }
      silence.longest = std::max(silence.longest, run);
      run = 0;
    };
    for (std::size_t f = 0; f < frames; ++f) {
      // Both 0.0 and -0.0 compare equal to zero and extend the run; NaN ends it.
      if (interleaved[f * stride + c] == 0.0) {
        ++run;
      } else {
        end_run();
      }
    }
    // A run that reaches the channel's end has no later sample to close it, so it is closed here.
    end_run();
    // In integers, so that the bound is exact.
    silence.warn = silence.silent > 0 && silence.silent * 100 >= silence.samples * kSilencePercent;
  }
  return facts;
}

}  // namespace vardel
