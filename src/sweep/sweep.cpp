/*
 * Reads a command line into settings and runs the whole grid of num_IMF and Hurst_threshold over
 * one input. RunSweep parses first and, when settings came back, calls SweepSequence, which reads
 * and checks the signal, reserves every file name, sweeps, and commits the folder at the end.
 * During the sweep a callback passes each output to the listening page and then to its sound file.
 * Warnings pass through a recorder on their way to standard error, so that the page can repeat
 * them. Bad arguments end with status 2 and a refused run with 1.
 */
#include "sweep/sweep.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "programs/diagnostics.hpp"
#include "programs/method_options.hpp"
#include "sweep/grid_page.hpp"
#include "vardel/csv.hpp"
#include "vardel/output_folder.hpp"
#include "vardel/vardel.hpp"

namespace {

constexpr const char* kProgram = "vardel-sweep";
constexpr const char* kSummaryFile = "summary.csv";

// %METHOD% is a placeholder that ParseSweepCommand replaces with the shared help of the method
// options; without it the replacement there would find no position and throw.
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

// Status 2 marks a mistake in the command line, as opposed to the 1 of a run that was refused.
int Usage(std::ostream& err, const std::string& message) {
  err << kProgram << ": " << message << " (see " << kProgram << " --help)" << std::endl;
  return 2;
}

// An empty `what` drops its colon too, leaving just the program's name and the reason.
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

// Fills command.settings only on the last lines, once everything has been checked; every earlier
// return leaves it empty, which tells RunSweep to stop with exit_status. Options and positional
// arguments may be mixed in any order.
SweepCommand ParseSweepCommand(std::span<const char* const> args, std::ostream& out,
                               std::ostream& err) {
  SweepCommand command;
  SweepSettings settings;
  std::vector<std::string> positional;
  bool options_done = false;
  bool have_num_imf = false;
  bool have_threshold = false;
  // Starts at 1 because args[0] is the program's name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    // After "--" everything is positional, so a file name may begin with a dash. A lone "-" and an
    // empty argument are positional as well.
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
      // 8 is the length of "%METHOD%", the text to be replaced.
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
    // Splits at the first equals sign: --threshold=0.3,0.5 gives the name --threshold and the
    // value 0.3,0.5. With nothing after the sign the value is empty but present, so the next
    // argument is not taken in its place.
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    // Handled before any value is looked for; otherwise an option such as --drop-residue would
    // swallow the argument after it, perhaps INPUT.
    if (IsMethodOption(name) && !MethodOptionTakesValue(name)) {
      if (value) {
        command.exit_status = Usage(err, name + " takes no value");
        return command;
      }
      (void)ReadMethodOption(name, {}, settings.method);
      continue;
    }
    // Unknown names are refused before a value is taken, so the message names the option itself
    // and not a missing value.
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
      // Takes the next argument whatever it looks like, even one starting with a dash, and moves i
      // past it so that it is not read again as an option or a file.
      value = args[++i];
    }
    if (IsMethodOption(name)) {
      if (vardel::Result<bool> read = ReadMethodOption(name, *value, settings.method); !read) {
        command.exit_status = Usage(err, vardel::Describe(read.error()));
        return command;
      }
      continue;
    }
    if (name == "--threads") {
      // The list parser does the number checking, and the result must be exactly one entry of at
      // least 1: "4" passes, while "4,8" and "0" are refused.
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
      // Replaces the whole list, so when the option is repeated the last one counts.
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
  // Only one missing option is named at a time; when both are absent it is --num-imf.
  if (!have_num_imf || !have_threshold) {
    command.exit_status =
        Usage(err, have_num_imf ? "--threshold is missing" : "--num-imf is missing");
    return command;
  }
  // The method options are checked together here, after the loop, since they can come in any
  // order.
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

// The summary's text: one row per combination and channel.
std::string SummaryText(std::span<const vardel::SweepRow> rows,
                        const vardel::MethodOptions& method) {
  // The last four columns are the same on every row, because one set of method options holds for
  // the whole grid; each row can thus be read without the command line.
  vardel::CsvTable table({"num_imf", "threshold", "channel", "windows", "hits", "average_cut_imf",
                          "saturated", "file", "dither", "seed", "crossfade", "residue"});
  for (const vardel::SweepRow& row : rows) {
    table.Add({std::to_string(row.num_imf), vardel::ThresholdText(row.threshold),
               std::to_string(row.channel), std::to_string(row.windows), std::to_string(row.hits),
               vardel::AverageText(row.average_cut_imf), std::to_string(row.saturated), row.file,
               vardel::ThresholdText(method.dither.rms), std::to_string(method.dither.seed),
               std::to_string(method.crossfade), method.keep_residue ? "kept" : "dropped"});
  }
  return table.text();
}

// The order matters: whatever can be refused from the input alone is refused first, then the names
// are reserved, then the files are written, and the commit comes last. `err` is the recording
// stream, so warnings printed here also reach `warnings`, which the page reads at the end.
int SweepSequence(const SweepSettings& settings, const WarningRecorder& warnings, std::ostream& out,
                  std::ostream& err) {
  const std::string& input = settings.input_file;
  vardel::Result<vardel::Signal> signal = vardel::ReadSignal(input, vardel::SoundRule::content);
  if (!signal) return Refuse(err, signal.error());
  for (const vardel::Error& warning : signal->warnings) {
    err << kProgram << ": warning: " << vardel::Describe(warning) << "\n";
  }
  // The last argument tells whether dither is already on, which is what the hint would suggest.
  WarnExactSilence(err, kProgram, *signal, "--dither 0.001 (or so) helps",
                   settings.method.dither.rms != 0.0);
  // The largest count sets the depth of the single decomposition that serves every smaller one, so
  // it is the one to check. The list must not be empty, or there would be no element to read.
  const int32_t most_imfs = *std::max_element(settings.num_imfs.begin(), settings.num_imfs.end());
  // Refused before the folder is made.
  if (vardel::Result<bool> checked = vardel::CheckSweep(*signal, most_imfs); !checked) {
    return Refuse(err, checked.error());
  }

  const std::vector<vardel::GridPoint> points =
      vardel::Grid(settings.num_imfs, settings.thresholds);
  // Holds every file of the run: the outputs, the summary, then the page's files. The same list
  // goes to the folder when it is created and is printed at the end, so a new file has to be added
  // here.
  std::vector<std::string> names;
  names.reserve(points.size() + 1);
  for (const vardel::GridPoint& point : points) {
    names.push_back(vardel::GridFileName(point.num_imf, point.threshold, *signal, settings.method));
  }
  names.emplace_back(kSummaryFile);
  GridPage page(*signal, points, settings.method);
  const std::vector<std::string> page_files = page.FileNames();
  names.insert(names.end(), page_files.begin(), page_files.end());
  vardel::Result<vardel::OutputFolder> folder =
      vardel::OutputFolder::Create(settings.output_dir, names);
  if (!folder) return FileRefusal(err, kProgram, folder.error(), settings.output_dir);
  // The input is in the folder under a name the run writes: it would be lost.
  if (const std::optional<std::string> replaced = folder->Replaces(input)) {
    return Refuse(err, input, "is " + folder->Final(*replaced) + ", which the run would replace");
  }
  // Has to come before the sweep's samples are released below, as the input's copy and envelope
  // are made from them.
  if (vardel::Result<bool> added = page.AddInput(*folder); !added) {
    return FileRefusal(err, kProgram, added.error(), settings.output_dir);
  }

  vardel::SweepOptions options;
  options.threads = settings.threads;
  options.scratch_folder = vardel::ScratchFolderOf(settings.output_dir);
  options.method = settings.method;
  // The spline's reports, as Vardel prints them.
  options.events = PrintingTo(out);
  // Each combination's file is written as soon as it is chosen.
  options.write = [&](const vardel::GridOutput& output) -> vardel::Result<bool> {
    if (vardel::Result<bool> added = page.Add(*folder, output); !added) {
      vardel::Error error = added.error();
      // The page's error is given the output folder as its path, so the message names the place
      // the user chose.
      error.path = settings.output_dir;
      return error;
    }
    vardel::Result<vardel::FolderSound> file = folder->OpenSound(output.file, *output.info);
    if (!file) return file.error();
    // A copy of its own for the file, so the sweep's output is not touched by the writing.
    std::vector<double> frames(output.interleaved.begin(), output.interleaved.end());
    // Once written, the file waits closed: a grid of any size holds one open.
    if (vardel::Result<vardel::Saturation> written = file->Write(frames); !written) {
      return written.error();
    }
    return true;
  };
  vardel::Result<std::vector<vardel::SweepRow>> rows = vardel::Sweep(*signal, points, options);
  if (!rows) return Refuse(err, rows.error());
  // The samples have had their last use: the page took its differences during the sweep, and Write
  // needs only the format, rate and channels. Assigning a new vector hands the memory back before
  // the remaining files are made.
  signal->samples = std::vector<double>();  // "= {}" would keep the capacity

  if (vardel::Result<bool> summary =
          folder->WriteText(kSummaryFile, SummaryText(*rows, settings.method));
      !summary) {
    return FileRefusal(err, kProgram, summary.error(), folder->Final(kSummaryFile));
  }
  // Comes after the sweep, when every cell has its figures and the recorder holds the warnings
  // printed so far. Warnings printed later than this would not be on the page.
  if (vardel::Result<bool> written = page.Write(*folder, settings, warnings.warnings()); !written) {
    return Refuse(err, written.error());
  }
  // Nothing is reported as written until this succeeds; the list below follows the commit for that
  // reason.
  if (vardel::Result<bool> committed = folder->Commit(); !committed) {
    return FileRefusal(err, kProgram, committed.error(), settings.output_dir);
  }

  out << "Written:\n";
  for (const std::string& name : names) out << "  " << folder->Final(name) << "\n";
  // A console that went away does not undo the files, but the run did not
  // say all it had to.
  if (!out.flush()) {
    // The status is 1 although the files are committed and stay in place, so the message says that
    // the folder was written.
    return Refuse(err, "standard output",
                  "could not be written in full; " + settings.output_dir + " was written");
  }
  return 0;
}

}  // namespace

// Usage errors go straight to `err`, since parsing happens before the recorder exists and no page
// will be made for them.
int RunSweep(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  const SweepCommand command = ParseSweepCommand(args, out, err);
  // Every warning the run prints goes on the listening page too.
  WarningRecorder recorder(err, std::string(kProgram) + ": warning: ");
  // `recorder` is declared first, so it is destroyed after the stream that writes through it.
  std::ostream recorded(&recorder);
  if (!command.settings) return command.exit_status;
  // The second callback supplies the refusal when memory runs out. It writes to `err` directly,
  // past the recorder, because no page follows it.
  return RefusingOutOfMemory(
      out, [&] { return SweepSequence(*command.settings, recorder, out, recorded); },
      [&] { return Refuse(err, command.settings->input_file, "not enough memory for this grid"); });
}
