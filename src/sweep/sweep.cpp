#include "sweep/sweep.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "console/diagnostics.hpp"
#include "console/method_options.hpp"
#include "emd_estimator/row_store.hpp"
#include "output_folder/output_folder.hpp"
#include "signal_io/signal_files.hpp"
#include "sweep/grid_page.hpp"
#include "vardel/vardel.hpp"

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

constexpr const char* kProgram = "vardel-sweep";
constexpr const char* kSummaryFile = "summary.csv";

constexpr const char* kHelpText =
    "usage: vardel-sweep --num-imf LIST --threshold LIST [--threads N] [--dither RMS]\n"
    "                    [--seed N] [--crossfade N] [--drop-residue] INPUT OUTPUT_DIR\n"
    "\n"
    "Decomposes each channel of INPUT (read as Vardel reads it) once, into the\n"
    "largest num_IMF of LIST, and writes into OUTPUT_DIR (made when missing), for\n"
    "every combination of num_IMF and Hurst_threshold, the signal Vardel would write\n"
    "with them (kK_tT plus the input's extension), summary.csv with one row\n"
    "per combination and channel, and index.html, a page to listen to them in a\n"
    "browser (with listen_*.wav). With --dither, --crossfade or --drop-residue,\n"
    "the names carry them (k8_t0.5_d0.001s7_x256_nores.wav) and so does the summary.\n"
    "\n"
    "  --num-imf LIST     numbers of IMFs, comma-separated (6,8,10)\n"
    "  --threshold LIST   Hurst thresholds, comma-separated (0.3,0.5,0.7)\n"
    "  --threads N        threads for the decomposition and the estimates\n"
    "                     (default: OMP_NUM_THREADS, else every processor)\n"
    "%METHOD%"
    "  --help             this text\n"
    "  --version          the version\n";

int Usage(std::ostream& err, const std::string& message) {
  err << kProgram << ": " << message << " (see " << kProgram << " --help)" << std::endl;
  return 2;
}

int Refuse(std::ostream& err, const std::string& what, const std::string& reason) {
  err << kProgram << ": " << (what.empty() ? "" : what + ": ") << reason << std::endl;
  return 1;
}

// An error of the library, named as it names itself (the input error line
// too goes to standard error: the summary's console is standard output).
int Refuse(std::ostream& err, const vardel::Error& error) {
  err << kProgram << ": " << vardel::Describe(error) << std::endl;
  return 1;
}

}  // namespace

SweepCommand ParseSweepCommand(std::span<const char* const> args, std::ostream& out,
                               std::ostream& err) {
  SweepCommand command;
  SweepSettings settings;
  std::vector<std::string> positional;
  bool options_done = false;
  bool have_num_imf = false;
  bool have_threshold = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::string help = kHelpText;
      help.replace(help.find("%METHOD%"), 8, kMethodOptionsHelp);
      out << help << std::flush;
      return command;
    }
    if (arg == "--version") {
      out << kProgram << " " << vardel::Version() << std::endl;
      return command;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    if (IsMethodOption(name) && !MethodOptionTakesValue(name)) {
      if (value) {
        command.exit_status = Usage(err, name + " takes no value");
        return command;
      }
      (void)ReadMethodOption(name, {}, settings.method);
      continue;
    }
    if (name != "--num-imf" && name != "--threshold" && name != "--threads" &&
        !IsMethodOption(name)) {
      command.exit_status = Usage(err, "unknown option \"" + name + "\"");
      return command;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        command.exit_status = Usage(err, name + " needs a value");
        return command;
      }
      value = args[++i];
    }
    if (IsMethodOption(name)) {
      if (std::optional<std::string> refused = ReadMethodOption(name, *value, settings.method)) {
        command.exit_status = Usage(err, *refused);
        return command;
      }
      continue;
    }
    if (name == "--threads") {
      const vardel::Result<std::vector<int32_t>> threads = vardel::ParseNumImfList(*value);
      if (!threads || threads->size() != 1 || threads->front() < 1) {
        command.exit_status =
            Usage(err, "--threads \"" + *value + "\" is not a count of 1 or more");
        return command;
      }
      settings.threads = threads->front();
      continue;
    }
    // The library's rule, which vardel-batch follows too.
    if (name == "--num-imf") {
      vardel::Result<std::vector<int32_t>> counts = vardel::ParseNumImfList(*value);
      if (!counts) {
        command.exit_status = Usage(err, vardel::Describe(counts.error()));
        return command;
      }
      settings.num_imfs = std::move(*counts);
    } else {
      vardel::Result<std::vector<double>> thresholds = vardel::ParseThresholdList(*value);
      if (!thresholds) {
        command.exit_status = Usage(err, vardel::Describe(thresholds.error()));
        return command;
      }
      settings.thresholds = std::move(*thresholds);
    }
    (name == "--num-imf" ? have_num_imf : have_threshold) = true;
  }
  if (!have_num_imf || !have_threshold) {
    command.exit_status =
        Usage(err, have_num_imf ? "--threshold is missing" : "--num-imf is missing");
    return command;
  }
  if (vardel::Result<bool> valid = vardel::CheckMethodOptions(settings.method); !valid) {
    command.exit_status = Usage(err, vardel::Describe(valid.error()));
    return command;
  }
  if (positional.size() != 2) {
    command.exit_status = Usage(err, "INPUT and OUTPUT_DIR expected, " +
                                         std::to_string(positional.size()) + " arguments given");
    return command;
  }
  settings.input_file = positional[0];
  settings.output_dir = positional[1];
  command.settings = std::move(settings);
  return command;
}

namespace {

bool WriteSummary(const std::filesystem::path& path, std::span<const vardel::SweepRow> rows,
                  const vardel::MethodOptions& method, std::string& error) {
  std::ostringstream table;
  table << "num_imf,threshold,channel,windows,hits,average_cut_imf,saturated,file,"
           "dither,seed,crossfade,residue\n";
  for (const vardel::SweepRow& row : rows) {
    table << row.num_imf << "," << vardel::ThresholdText(row.threshold) << "," << row.channel << ","
          << row.windows << "," << row.hits << "," << vardel::AverageText(row.average_cut_imf)
          << "," << row.saturated << "," << row.file << ","
          << vardel::ThresholdText(method.dither.rms) << "," << method.dither.seed << ","
          << method.crossfade << "," << (method.keep_residue ? "kept" : "dropped") << "\n";
  }
  std::FILE* const file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot create: " + std::generic_category().message(errno);
    return false;
  }
  const std::string text = table.str();
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "cannot write: " + std::generic_category().message(written ? errno : write_errno);
    return false;
  }
  return true;
}

int SweepSequence(const SweepSettings& settings, const WarningRecorder& warnings, std::ostream& out,
                  std::ostream& err) {
  const std::string& input = settings.input_file;
  vardel::Result<vardel::Signal> signal = vardel::ReadSignal(input, vardel::SoundRule::content);
  if (!signal) return Refuse(err, signal.error());
  for (const vardel::Error& warning : signal->warnings) {
    err << kProgram << ": warning: " << vardel::Describe(warning) << "\n";
  }
  WarnExactSilence(err, kProgram, *signal, "--dither 0.001 (or so) helps",
                   settings.method.dither.rms != 0.0);
  const int32_t most_imfs = *std::max_element(settings.num_imfs.begin(), settings.num_imfs.end());
  // Refused before the folder is made.
  if (vardel::Result<bool> checked = vardel::CheckSweep(*signal, most_imfs); !checked) {
    return Refuse(err, checked.error());
  }

  const std::vector<vardel::GridPoint> points =
      vardel::Grid(settings.num_imfs, settings.thresholds);
  std::vector<std::string> names;
  names.reserve(points.size() + 1);
  for (const vardel::GridPoint& point : points) {
    names.push_back(vardel::GridFileName(point.num_imf, point.threshold, *signal, settings.method));
  }
  names.emplace_back(kSummaryFile);
  GridPage page(*signal, points, settings.method);
  const std::vector<std::string> page_files = page.FileNames();
  names.insert(names.end(), page_files.begin(), page_files.end());
  vardel::Error fault;
  std::optional<StagedFolder> folder = StagedFolder::Create(settings.output_dir, names, fault);
  if (!folder) return Refuse(err, settings.output_dir, WriteReason(fault));
  // The input is in the folder under a name the run writes: it would be lost.
  if (const std::optional<std::string> replaced = folder->Replaces(input)) {
    return Refuse(err, input,
                  "is " + folder->Final(*replaced).string() + ", which the run would replace");
  }
  if (!page.AddInput(*folder, fault)) return Refuse(err, settings.output_dir, WriteReason(fault));

  vardel::SweepOptions options;
  options.threads = settings.threads;
  options.scratch_folder = ScratchFolderOf(settings.output_dir);
  options.method = settings.method;
  // The spline's reports, as Vardel prints them.
  options.events = PrintingTo(out);
  // Each combination's file is written as soon as it is chosen.
  options.write = [&](const vardel::GridOutput& output) -> vardel::Result<bool> {
    if (vardel::Error page_fault; !page.Add(*folder, output, page_fault)) {
      vardel::Error error = vardel::MakeError(vardel::ErrorKind::cannot_write, settings.output_dir);
      error.error_number = page_fault.error_number;
      error.detail = WriteReason(page_fault);
      return error;
    }
    std::vector<double> frames(output.interleaved.begin(), output.interleaved.end());
    vardel::Error write_fault;
    const PendingFile* pending = folder->Open(output.file, write_fault);
    std::optional<OutputSoundFile> file =
        pending == nullptr
            ? std::nullopt
            : ValueOr(OutputSoundFile::Into(*pending, output.file, *output.info), write_fault);
    // Once written, the file waits closed: a grid of any size holds one open.
    if (!file || !Passed(WriteSignal(*file, frames), write_fault) ||
        !folder->Finished(output.file, write_fault)) {
      vardel::Error error =
          vardel::MakeError(vardel::ErrorKind::cannot_write, folder->Final(output.file).string());
      error.error_number = write_fault.error_number;
      error.detail = WriteReason(write_fault);
      return error;
    }
    return true;
  };
  vardel::Result<std::vector<vardel::SweepRow>> rows = vardel::Sweep(*signal, points, options);
  if (!rows) return Refuse(err, rows.error());
  signal->samples = std::vector<double>();  // "= {}" would keep the capacity

  std::string error;
  if (!WriteSummary(folder->File(kSummaryFile).PathToWrite(), *rows, settings.method, error)) {
    return Refuse(err, folder->Final(kSummaryFile).string(), error);
  }
  if (!page.Write(*folder, settings, warnings.warnings(), fault)) {
    return Refuse(err, folder->Final(kPageFile).string(), WriteReason(fault));
  }
  if (!folder->Commit(fault)) return Refuse(err, settings.output_dir, WriteReason(fault));

  out << "Written:\n";
  for (const std::string& name : names) out << "  " << folder->Final(name).string() << "\n";
  // A console that went away does not undo the files, but the run did not
  // say all it had to.
  if (!out.flush()) {
    return Refuse(err, "standard output",
                  "could not be written in full; " + settings.output_dir + " was written");
  }
  return 0;
}

}  // namespace

int RunSweep(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  const SweepCommand command = ParseSweepCommand(args, out, err);
  // Every warning the run prints goes on the listening page too.
  WarningRecorder recorder(err, std::string(kProgram) + ": warning: ");
  std::ostream recorded(&recorder);
  if (!command.settings) return command.exit_status;
  return RefusingOutOfMemory(
      out, [&] { return SweepSequence(*command.settings, recorder, out, recorded); },
      [&] { return Refuse(err, command.settings->input_file, "not enough memory for this grid"); });
}
