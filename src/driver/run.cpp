#include "driver/run.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/side_by_side.hpp"
#include "console/diagnostics.hpp"
#include "console/method_options.hpp"
#include "console/status_line.hpp"
#include "driver/command_line.hpp"
#include "driver/ordered_console.hpp"
#include "driver/stage_texts.hpp"
#include "emd_estimator/row_store.hpp"
#include "emd_estimator/threads.hpp"
#include "file_safety/memory.hpp"
#include "signal_io/signal_files.hpp"
#include "vardel/vardel.hpp"

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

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
                   const vardel::Saturation& saturated, int32_t tail_frames, int64_t samples) {
  VardelWarning(err) << output_file << ": " << saturated.total << " of " << samples
                     << " samples lay beyond full scale and were saturated, " << saturated.in_tail
                     << " of them in the tail (the last " << Samples(tail_frames)
                     << " of each channel, which take the last window's choice)" << std::endl;
}

// Read, dump, announce, process each channel, write: each step one call of
// the library, and the texts the program's own.
int RunSequence(const RunSettings& settings, std::ostream& out, std::ostream& err,
                StatusLine* status) {
  const std::string& input = settings.input_file;
  // The dump replaces its file: an input by that name would be lost.
  if (IsTheDump(input)) {
    return VardelRefusal(out, err, vardel::MakeError(vardel::ErrorKind::is_the_dump), input);
  }
  vardel::Result<vardel::Signal> signal = vardel::ReadSignal(input);
  if (!signal) return VardelRefusal(out, err, signal.error(), input);
  for (const vardel::Error& warning : signal->warnings) VardelWarning(err, warning);
  // Standard error only: the console texts stay as they are.
  WarnExactSilence(err, "Vardel", *signal,
                   "a dither helps (vardel-sweep and vardel-batch --dither, the module's dither=)");
  // One infinite sample spreads through the splines into every sample of
  // the output, and so does one large enough to overflow their arithmetic;
  // refused before anything is written.
  if (vardel::Result<bool> finite = vardel::CheckFinite(*signal); !finite) {
    return VardelRefusal(out, err, finite.error(), input);
  }

  if (vardel::Result<bool> dumped = vardel::WriteDump(kDumpFileName, signal->samples); !dumped) {
    return VardelRefusal(out, err, dumped.error(), kDumpFileName);
  }

  out << "Arquivo de entrada: " << settings.input_file << "\n"
      << "Arquivo de saida: " << settings.output_file << "\n"
      << std::flush;

  // Opened now, so that an output that cannot be created is known before
  // the processing, not after it.
  vardel::Result<vardel::OutputFile> output =
      vardel::OutputFile::Create(settings.output_file, signal->info);
  if (!output) return VardelRefusal(out, err, output.error(), settings.output_file);

  // Under the kernel's usual overcommit an allocation far beyond the memory
  // there is succeeds and the run is killed later; measured now instead.
  if (vardel::Result<bool> memory = vardel::CheckMemory(*signal, settings.num_IMF); !memory) {
    return VardelRefusal(out, err, memory.error(), input);
  }
  const int32_t channel_count = signal->channels();
  std::vector<std::vector<double>> channels;
  channels.reserve(static_cast<std::size_t>(channel_count));
  for (int32_t c = 0; c < channel_count; ++c) channels.push_back(signal->channel(c));
  signal->samples = std::vector<double>();  // "= {}" would keep the capacity
  const auto channel_length = static_cast<int32_t>(channels.front().size());
  // The channels side by side, each on its share of the threads, their
  // console texts and warnings written in channel order.
  OrderedConsole consoles(out, channel_count);
  const std::optional<vardel::Error> refusal = EachChannel<vardel::Error>(
      channel_count, 0,
      ChannelsThatFit(settings.num_IMF, channel_length, channel_count, AvailableMemory()),
      [&](int32_t c, int32_t threads) -> std::optional<vardel::Error> {
        std::vector<double>& channel = channels[static_cast<std::size_t>(c)];
        const SiftingProgress shown =
            settings.verbose && status != nullptr ? ShowSifting(*status) : SiftingProgress{};
        SiftingLimitCount limits;
        vardel::Result<std::vector<double>> rebuilt = RebuildSignal(
            std::move(channel), settings.num_IMF, settings.Hurst_threshold, settings.verbose,
            consoles.channel(c),
            [&](int32_t row, int32_t rows, int32_t iteration) {
              limits.Note(iteration);
              if (shown) consoles.if_current(c, [&] { shown(row, rows, iteration); });
            },
            threads, ScratchFolderOf(settings.output_file));
        const bool failed = !rebuilt.ok();
        if (!failed) channel = std::move(*rebuilt);
        consoles.finish(c, [&, c, limits, failed] {
          if (failed) return false;
          if (limits.sifted > 0 && limits.at_limit == limits.sifted) {
            WarnSiftingLimit(err, settings, limits, c + 1, channel_count);
          }
          return true;
        });
        return failed ? std::optional<vardel::Error>(rebuilt.error()) : std::nullopt;
      });
  if (refusal) return VardelRefusal(out, err, *refusal, input);

  const std::size_t frames = channels.front().size();
  const int32_t tail_frame = vardel::WindowCount(frames) * vardel::kWindowHop;
  std::vector<double> interleaved(frames * channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) {
    for (std::size_t f = 0; f < frames; ++f) interleaved[f * channels.size() + c] = channels[c][f];
    channels[c] = std::vector<double>();
  }
  const vardel::Result<vardel::Saturation> saturated = output->Write(interleaved, tail_frame);
  if (!saturated) return VardelRefusal(out, err, saturated.error(), settings.output_file);
  if (saturated->total > 0) {
    WarnSaturated(err, settings.output_file, *saturated, static_cast<int32_t>(frames) - tail_frame,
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
