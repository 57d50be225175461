#include "driver/run.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console/status_line.hpp"
#include "driver/command_line.hpp"
#include "driver/diagnostics.hpp"
#include "driver/ordered_console.hpp"
#include "emd_estimator/threads.hpp"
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
  if (IsTheDump(settings.input_file)) {
    return VardelRefusal(err, settings.input_file,
                         std::string("is the dump file ") + kDumpFileName +
                             " of the working directory, which the run rewrites");
  }
  std::optional<SignalBuffer> signal = ReadSignal(settings.input_file, out, err);
  if (!signal) return 1;
  // One infinite sample spreads through the splines into every sample of
  // the output, and so does one large enough to overflow their arithmetic;
  // refused before anything is written.
  if (const std::string unprocessable = DescribeUnprocessableSamples(
          signal->samples, signal->description.channels, signal->description.format);
      !unprocessable.empty()) {
    return VardelRefusal(err, settings.input_file, unprocessable);
  }

  std::string error;
  if (!WriteDump(kDumpFileName, signal->samples, error)) {
    return VardelRefusal(err, kDumpFileName, error);
  }

  out << "Arquivo de entrada: " << settings.input_file << "\n"
      << "Arquivo de saida: " << settings.output_file << "\n"
      << std::flush;

  // Opened now, so that an output that cannot be created is known before
  // the processing, not after it.
  std::optional<OutputSoundFile> output =
      OutputSoundFile::Create(settings.output_file, signal->description, error);
  if (!output) return VardelRefusal(err, settings.output_file, error);

  std::vector<std::vector<double>> channels =
      SplitChannels(signal->samples, signal->description.channels);
  signal->samples = {};
  // Under the kernel's usual overcommit an allocation far beyond the memory
  // there is succeeds and the run is killed later; measured now instead.
  const std::optional<double> available = AvailableMemory();
  if (!channels.empty()) {
    const std::string shortfall =
        MemoryShortfall(settings.num_IMF, static_cast<int32_t>(channels.front().size()), available);
    if (!shortfall.empty()) return VardelRefusal(err, settings.input_file, shortfall);
  }
  const auto channel_count = static_cast<int32_t>(channels.size());
  const SideBySide split =
      ShareThreads(channel_count, ThreadCount(),
                   ChannelsThatFit(settings.num_IMF, static_cast<int32_t>(channels.front().size()),
                                   channel_count, available));
  // The channels side by side, each on its share of the threads, their
  // console texts and warnings written in channel order.
  OrderedConsole consoles(out, channel_count);
  std::atomic<int32_t> next_channel{0};
  std::atomic<bool> stop{false};
  std::string refusal;
  Team team;
  team.run(split.at_once, [&](int32_t slot, int32_t) {
    for (int32_t c = 0; !stop.load() && (c = next_channel.fetch_add(1)) < channel_count;) {
      std::vector<double>& channel = channels[static_cast<std::size_t>(c)];
      const SiftingProgress shown =
          settings.verbose && status != nullptr ? ShowSifting(*status) : SiftingProgress{};
      SiftingLimitCount limits;
      try {
        RebuildOutcome rebuilt = RebuildSignal(
            std::move(channel), settings.num_IMF, settings.Hurst_threshold, settings.verbose,
            consoles.channel(c),
            [&](int32_t row, int32_t rows, int32_t iteration) {
              limits.Note(iteration);
              if (shown) consoles.if_current(c, [&] { shown(row, rows, iteration); });
            },
            split.share(slot));
        if (!rebuilt.error.empty()) stop.store(true);
        if (rebuilt.error.empty()) channel = std::move(rebuilt.output);
        consoles.finish(c, [&, c, limits, error = std::move(rebuilt.error)] {
          if (!error.empty()) {
            refusal = error;
            return false;
          }
          if (limits.sifted > 0 && limits.at_limit == limits.sifted) {
            WarnSiftingLimit(err, settings, limits, c + 1, channel_count);
          }
          return true;
        });
      } catch (...) {
        stop.store(true);
        throw;
      }
    }
  });
  if (!refusal.empty()) return VardelRefusal(err, settings.input_file, refusal);

  const auto frames = static_cast<int32_t>(channels.front().size());
  const int32_t tail_frame = WindowCount(frames) * kWindowHop;
  std::vector<double> interleaved = InterleaveChannels(channels);
  channels = {};
  const std::optional<SaturatedSamples> saturated =
      WriteSignal(*output, interleaved, error, tail_frame);
  if (!saturated) return VardelRefusal(err, settings.output_file, error);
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
