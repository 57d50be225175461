#include "driver/run.hpp"

#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

#include "driver/command_line.hpp"
#include "driver/rebuild.hpp"
#include "driver/safeguards.hpp"
#include "driver/signal_files.hpp"
#include "driver/status_line.hpp"

namespace {

int Refuse(std::ostream& err, const std::string& path, const std::string& reason) {
  err << "Vardel: " << path << ": " << reason << std::endl;
  return 1;
}

// Read, dump, announce, process each channel, write.
int RunSequence(const RunSettings& settings, std::ostream& out, std::ostream& err,
                StatusLine* status) {
  // The dump replaces its file: an input by that name would be lost.
  if (IsTheDump(settings.input_file)) {
    return Refuse(err, settings.input_file,
                  std::string("is the dump file ") + kDumpFileName +
                      " of the working directory, which the run rewrites");
  }
  std::optional<SignalBuffer> signal = ReadSignal(settings.input_file, out, err);
  if (!signal) return 1;
  // One infinite sample spreads through the splines into every sample of
  // the output; refused before anything is written.
  if (const std::string infinite =
          DescribeInfiniteSamples(signal->samples, signal->description.channels);
      !infinite.empty()) {
    return Refuse(err, settings.input_file, infinite);
  }

  std::string error;
  if (!WriteDump(kDumpFileName, signal->samples, error)) {
    return Refuse(err, kDumpFileName, error);
  }

  out << "Arquivo de entrada: " << settings.input_file << "\n"
      << "Arquivo de saida: " << settings.output_file << "\n"
      << std::flush;

  // Opened now, so that an output that cannot be created is known before
  // the processing, not after it.
  std::optional<OutputSoundFile> output =
      OutputSoundFile::Create(settings.output_file, signal->description, error);
  if (!output) return Refuse(err, settings.output_file, error);

  std::vector<std::vector<double>> channels =
      SplitChannels(signal->samples, signal->description.channels);
  signal->samples = {};
  // Under the kernel's usual overcommit an allocation far beyond the memory
  // there is succeeds and the run is killed later; measured now instead.
  if (!channels.empty()) {
    const std::string shortfall = MemoryShortfall(
        settings.num_IMF, static_cast<int32_t>(channels.front().size()), AvailableMemory());
    if (!shortfall.empty()) return Refuse(err, settings.input_file, shortfall);
  }
  for (std::vector<double>& channel : channels) {
    RebuildOutcome rebuilt =
        RebuildSignal(channel, settings.num_IMF, settings.Hurst_threshold, settings.verbose, out,
                      settings.verbose && status != nullptr ? ShowSifting(*status)
                                                            : SiftingProgress{});
    if (!rebuilt.error.empty()) return Refuse(err, settings.input_file, rebuilt.error);
    channel = std::move(rebuilt.output);
  }

  if (!WriteSignal(*output, InterleaveChannels(channels), error)) {
    return Refuse(err, settings.output_file, error);
  }
  // A console that went away (a reader of a pipe that ended, SIGPIPE being
  // ignored) does not stop the run, but the run did not say all it had to.
  if (!out.flush()) {
    return Refuse(err, "standard output",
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
  try {
    return RunSequence(settings, out, err, status);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  out << std::flush;
  err << "Vardel: " << settings.input_file << ": not enough memory to process this signal"
      << std::endl;
  return 1;
}
