#include "driver/run.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console/diagnostics.hpp"
#include "console/status_line.hpp"
#include "driver/command_line.hpp"
#include "driver/stage_texts.hpp"
#include "file_safety/memory.hpp"
#include "signal_io/signal_files.hpp"
#include "stage/rebuild.hpp"

namespace {

std::string Samples(int64_t count) {
  return std::to_string(count) + (count == 1 ? " sample" : " samples");
}

// Rows the decomposer sifted, and those it stopped only at the iteration
// limit, as its progress reports them.
struct SiftingLimitCount {
  int32_t sifted = 0;
  int32_t at_limit = 0;
  void Note(int32_t iteration) {
    if (iteration == 1) ++sifted;
    if (iteration == kSiftingLimit) ++at_limit;
  }
};

// The result stays what the method defines; what the user may want to know
// is that no IMF met the sifting's stopping rule.
void WarnSiftingLimit(std::ostream& err, const RunSettings& settings,
                      const SiftingLimitCount& limits, int32_t channel, int32_t channels) {
  VardelWarning(err) << settings.input_file;
  if (channels > 1) err << ": channel " << channel;
  err << ": all " << limits.sifted << (limits.sifted == 1 ? " IMF" : " IMFs")
      << (limits.sifted < settings.num_IMF ? " that were sifted" : "")
      << " stopped at the limit of " << kSiftingLimit
      << " sifting iterations; the output is still exact, and a smaller num_IMF takes less time"
      << std::endl;
}

// Samples the output's integer encoding could not hold were written at full
// scale. Most come from the tail, whose samples all take the last window's
// choice: over digital silence at the end, that choice can leave a large
// residue behind.
void WarnSaturated(std::ostream& err, const std::string& output_file,
                   const SaturatedSamples& saturated, int32_t tail_frames, int64_t samples) {
  VardelWarning(err) << output_file << ": " << saturated.total << " of " << samples
                     << " samples lay beyond full scale and were saturated, " << saturated.in_tail
                     << " of them in the tail (the last " << Samples(tail_frames)
                     << " of each channel, which take the last window's choice)" << std::endl;
}

// Read, dump, announce, process each channel, write.
int RunSequence(const RunSettings& settings, std::ostream& out, std::ostream& err,
                StatusLine* status) {
  // The dump replaces its file: an input by that name would be lost.
  const std::string& input = settings.input_file;
  if (IsTheDump(input)) {
    return VardelRefusal(out, err, vardel::MakeError(vardel::ErrorKind::is_the_dump), input);
  }
  vardel::Result<SignalBuffer> signal = ReadSignal(input);
  if (!signal) return VardelRefusal(out, err, signal.error(), input);
  for (const vardel::Error& warning : signal->warnings) VardelWarning(err, warning);
  // One infinite sample spreads through the splines into every sample of
  // the output; refused before anything is written.
  if (const std::optional<vardel::Error> infinite =
          InfiniteSamples(input, signal->samples, signal->description.channels)) {
    return VardelRefusal(out, err, *infinite, input);
  }

  FileFault error;
  if (!WriteDump(kDumpFileName, signal->samples, error)) {
    return VardelRefusal(err, kDumpFileName, error.Reason());
  }

  out << "Arquivo de entrada: " << settings.input_file << "\n"
      << "Arquivo de saida: " << settings.output_file << "\n"
      << std::flush;

  // Opened now, so that an output that cannot be created is known before
  // the processing, not after it.
  std::optional<OutputSoundFile> output =
      OutputSoundFile::Create(settings.output_file, signal->description, error);
  if (!output) return VardelRefusal(err, settings.output_file, error.Reason());

  std::vector<std::vector<double>> channels =
      SplitChannels(signal->samples, signal->description.channels);
  signal->samples = {};
  // Under the kernel's usual overcommit an allocation far beyond the memory
  // there is succeeds and the run is killed later; measured now instead.
  if (!channels.empty()) {
    if (const std::optional<vardel::Error> shortfall = MemoryShortfall(
            settings.num_IMF, static_cast<int32_t>(channels.front().size()), AvailableMemory())) {
      return VardelRefusal(out, err, *shortfall, input);
    }
  }
  const auto channel_count = static_cast<int32_t>(channels.size());
  for (int32_t c = 0; c < channel_count; ++c) {
    std::vector<double>& channel = channels[static_cast<std::size_t>(c)];
    const SiftingProgress shown =
        settings.verbose && status != nullptr ? ShowSifting(*status) : SiftingProgress{};
    SiftingLimitCount limits;
    RebuildOutcome rebuilt =
        RebuildSignal(channel, settings.num_IMF, settings.Hurst_threshold, settings.verbose, out,
                      [&](int32_t row, int32_t rows, int32_t iteration) {
                        limits.Note(iteration);
                        if (shown) shown(row, rows, iteration);
                      });
    if (rebuilt.error) return VardelRefusal(out, err, *rebuilt.error, input);
    channel = std::move(rebuilt.output);
    if (limits.sifted > 0 && limits.at_limit == limits.sifted) {
      WarnSiftingLimit(err, settings, limits, c + 1, channel_count);
    }
  }

  const auto frames = static_cast<int32_t>(channels.front().size());
  const int32_t tail_frame = WindowCount(frames) * kWindowHop;
  std::vector<double> interleaved = InterleaveChannels(channels);
  channels = {};
  const std::optional<SaturatedSamples> saturated =
      WriteSignal(*output, interleaved, error, tail_frame);
  if (!saturated) return VardelRefusal(err, settings.output_file, error.Reason());
  if (saturated->total > 0) {
    WarnSaturated(err, settings.output_file, *saturated, frames - tail_frame,
                  static_cast<int64_t>(interleaved.size()));
  }
  // A console that went away (a reader of a pipe that ended, SIGPIPE being
  // ignored) does not stop the run, but the run did not say all it had to.
  if (!out.flush()) {
    return VardelRefusal(err, "standard output",
                         "could not be written in full; " + settings.output_file + " was written");
  }
  return 0;
}

}  // namespace

int RunVardel(std::span<const char* const> args, std::ostream& out, std::ostream& err,
              StatusLine* status) {
  const CommandLine command_line = ParseCommandLine(args, out, err);
  if (!command_line.settings) return command_line.exit_status;
  const RunSettings& settings = *command_line.settings;
  return RefusingOutOfMemory(out, err, settings.input_file,
                             [&] { return RunSequence(settings, out, err, status); });
}
