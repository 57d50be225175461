#include "driver/run.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "driver/command_line.hpp"
#include "driver/stage_texts.hpp"
#include "programs/diagnostics.hpp"
#include "programs/method_options.hpp"
#include "programs/ordered_console.hpp"
#include "programs/status_line.hpp"
#include "vardel/channels.hpp"
#include "vardel/programs.hpp"
#include "vardel/vardel.hpp"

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
    if (iteration == vardel::SiftingLimit()) ++at_limit;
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
      << " stopped at the limit of " << vardel::SiftingLimit()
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
  if (vardel::IsTheDump(input)) {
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

  if (vardel::Result<bool> dumped = vardel::WriteDump(vardel::DumpFileName(), signal->samples);
      !dumped) {
    return VardelRefusal(out, err, dumped.error(), vardel::DumpFileName());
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
  const auto channel_slots = static_cast<std::size_t>(channel_count);
  // The channels side by side, each on its share of the threads, their
  // console texts and warnings written in channel order.
  OrderedConsole consoles(out, channel_count);
  std::vector<SiftingLimitCount> limits(channel_slots);
  std::vector<SiftingShown> shown(channel_slots);
  if (settings.verbose && status != nullptr) {
    for (SiftingShown& channel : shown) channel = ShowSifting(*status);
  }
  VardelTexts texts;
  texts.verbose = settings.verbose;
  texts.console = [&consoles](int32_t c) -> std::ostream& { return consoles.channel(c); };
  texts.sifting = [&](int32_t c, int32_t row, int32_t rows, int32_t iteration) {
    const auto slot = static_cast<std::size_t>(c);
    limits[slot].Note(iteration);
    if (shown[slot]) consoles.if_current(c, [&] { shown[slot](row, rows, iteration); });
  };
  texts.done = [&](int32_t c, bool ok) {
    consoles.finish(c, [&, c, ok] {
      if (!ok) return false;
      const SiftingLimitCount& channel = limits[static_cast<std::size_t>(c)];
      if (channel.sifted > 0 && channel.at_limit == channel.sifted) {
        WarnSiftingLimit(err, settings, channel, c + 1, channel_count);
      }
      return true;
    });
  };
  texts.scratch_folder = vardel::ScratchFolderOf(settings.output_file);
  // The signal's storage goes to the channels as they are split off.
  vardel::Result<vardel::Processed> processed =
      vardel::Process(std::move(signal->samples), channel_count, settings.num_IMF,
                      settings.Hurst_threshold, VardelWalk(), {}, VardelSteps(texts));
  if (!processed) return VardelRefusal(out, err, processed.error(), input);

  std::vector<double>& interleaved = processed->output;
  const std::size_t frames = interleaved.size() / channel_slots;
  const int32_t tail_frame = vardel::WindowCount(frames) * vardel::kWindowHop;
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
