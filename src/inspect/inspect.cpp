#include "inspect/inspect.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "inspect/command_line.hpp"
#include "inspect/figure_text.hpp"
#include "inspect/inspection.hpp"
#include "inspect/listening_page.hpp"
#include "inspect/report_figure.hpp"
#include "inspect/windows_table.hpp"
#include "programs/diagnostics.hpp"
#include "programs/method_options.hpp"
#include "programs/ordered_console.hpp"
#include "programs/page_writing.hpp"
#include "programs/status_line.hpp"
#include "vardel/channels.hpp"
#include "vardel/memory.hpp"
#include "vardel/output_folder.hpp"
#include "vardel/pages.hpp"
#include "vardel/programs.hpp"
#include "vardel/vardel.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kWindowsFile = "windows.csv";

struct ChannelFiles {
  std::string imfs;
  std::string png;
  std::string svg;
};

// Characters of the input's file name in the figure's title.
constexpr std::size_t kTitleNameCharacters = 48;

// What the extreme codes of `format` read back as, when it is an integer
// encoding that Vardel saturates for.
std::optional<FullScale> FullScaleOf(int32_t format) {
  std::vector<double> extremes{std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest()};
  if (vardel::Saturate(extremes, format) == 0) return std::nullopt;
  return FullScale{extremes[0], extremes[1]};
}

ChannelFiles FilesOf(int32_t channel, int32_t channels) {
  const std::string suffix = channels > 1 ? "_ch" + std::to_string(channel) : "";
  return {"imfs" + suffix + ".wav", "report" + suffix + ".png", "report" + suffix + ".svg"};
}

constexpr const char* kProgram = "vardel-inspect";

int Refuse(std::ostream& err, const std::string& what, const std::string& reason) {
  err << kProgram << ": " << (what.empty() ? "" : what + ": ") << reason << std::endl;
  return 1;
}

int Refuse(std::ostream& out, std::ostream& err, const vardel::Error& error,
           const std::string& subject) {
  return ProgramRefusal(out, err, kProgram, error, subject);
}

std::string Plural(int64_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What a window of the walk, its choice and exponents, becomes.
InspectedWindow Inspected(const vardel::WindowReport& window) {
  return {window.start,
          {window.cut_imf - 1, window.hit, window.nan_count},
          {window.exponents.begin(), window.exponents.end()}};
}

// The IMF rows in row order and the residue last, frame by frame, for the
// frames from `first` on: a chunk at a time, so that no interleaved copy of
// the whole table is needed.
vardel::FrameSource ImfFrames(const vardel::Decomposition& table, std::span<const double> residue) {
  return [&table, residue](int64_t first, std::span<double> chunk) {
    const auto rows = static_cast<std::size_t>(table.rows());
    const std::size_t width = rows + 1;
    const std::size_t frames = chunk.size() / width;
    const auto start = static_cast<std::size_t>(first);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::span<const double> row = table.imf(static_cast<int32_t>(r));
      for (std::size_t f = 0; f < frames; ++f) chunk[f * width + r] = row[start + f];
    }
    for (std::size_t f = 0; f < frames; ++f) chunk[f * width + rows] = residue[start + f];
  };
}

void PrintSummary(std::ostream& out, const InspectSettings& settings, const vardel::Signal& signal,
                  const std::vector<InspectedChannel>& channels,
                  const std::vector<fs::path>& written) {
  const int32_t channel_count = static_cast<int32_t>(channels.size());
  out << "Input: " << settings.input_file << ": ";
  if (signal.sound) {
    out << Plural(channel_count, "channel", "channels") << " of "
        << Plural(channels.front().samples, "sample", "samples") << " at " << signal.info.samplerate
        << " Hz\n";
  } else {
    out << "text, " << Plural(channels.front().samples, "sample", "samples") << "\n";
  }
  out << "num_IMF: " << settings.num_IMF << ", Hurst_threshold: " << settings.Hurst_threshold
      << "\n";
  if (!settings.method.off())
    out << "Options: " << vardel::MethodOptionsText(settings.method) << "\n";
  for (const InspectedChannel& channel : channels) {
    int64_t nan_exponents = 0;
    for (const InspectedWindow& window : channel.windows) {
      for (const double h : window.exponents) nan_exponents += h != h;
    }
    out << "Channel " << channel.number << ": " << Plural(channel.samples, "sample", "samples")
        << ", " << Plural(channel.totals.windows, "window", "windows") << ", "
        << Plural(channel.totals.hit_count, "hit", "hits") << "\n";
    out << "  Average cut IMF over the windows with a hit: " << channel.totals.average() << "\n";
    out << "  Sifting iterations per IMF:";
    if (channel.iterations.empty()) out << " none";
    for (const int32_t iterations : channel.iterations) out << " " << iterations;
    out << "\n";
    out << "  NaN exponents: " << nan_exponents << "\n";
  }
  out << "Written:\n";
  for (const fs::path& path : written) out << "  " << path.string() << "\n";
  out << std::flush;
}

// What every channel's run shares.
struct Run {
  const InspectSettings& settings;
  std::ostream& out;
  std::ostream& err;
  StatusLine* status;
  vardel::OutputFolder& folder;
  const vardel::Signal& signal;
  // The channels' texts in channel order; the status line follows the
  // first unfinished channel.
  OrderedConsole& consoles;
  int32_t samplerate = 0;  // of the input, or kTextSampleRate
  int32_t channel_count = 1;
  int32_t format = 0;            // of Vardel's output for this input
  std::span<ChannelPage> pages;  // what the listening page shows of each channel

  void Show(int32_t number, const std::string& text, bool now = false) const {
    if (status != nullptr) consoles.if_current(number - 1, [&] { status->Show(text, now); });
  }
};

// A channel's refusal, as a value: printed once the channels before it
// have finished and their texts are out (Refuse gives the exit status).
struct Refusal {
  std::optional<vardel::Error> error;  // the library's, about the input
  std::string what;                    // else the subject ...
  std::string reason;                  // ... and why
};

int Refuse(std::ostream& out, std::ostream& err, const std::string& input, const Refusal& refusal) {
  if (refusal.error) return Refuse(out, err, *refusal.error, input);
  return Refuse(err, refusal.what, refusal.reason);
}

// PLplot keeps one drawing's state for the whole process: one figure at a
// time.
std::mutex figure_mutex;

// One channel on `threads` threads: the IMF file as soon as the
// decomposition ends, every window as the walk goes, then the figure.
std::optional<Refusal> InspectChannel(const Run& run, int32_t number, int32_t threads,
                                      InspectedChannel& record) {
  const InspectSettings& settings = run.settings;
  const ChannelFiles files = FilesOf(number, run.channel_count);
  const std::string prefix = run.channel_count > 1 ? "channel " + std::to_string(number) + " of " +
                                                         std::to_string(run.channel_count) + ": "
                                                   : std::string();
  const auto refuse = [](std::string what, std::string reason) {
    return Refusal{std::nullopt, std::move(what), std::move(reason)};
  };
  // The library's error, the folder's too: a file's fault names the file
  // as the folder does.
  const auto refuse_error = [](vardel::Error error) { return Refusal{std::move(error), {}, {}}; };
  // Opened now, so that a folder or a channel count libsndfile cannot
  // write is known before the decomposition.
  vardel::Result<vardel::FolderSound> imfs_file =
      run.folder.OpenSound(files.imfs, vardel::DoubleWavInfo(run.samplerate, settings.num_IMF + 1));
  if (!imfs_file) return refuse_error(imfs_file.error());

  std::vector<double> channel = run.signal.channel(number - 1);
  record.number = number;
  record.samples = static_cast<int32_t>(channel.size());
  const int32_t windows = vardel::WindowCount(channel.size());
  record.windows.reserve(static_cast<std::size_t>(windows));

  vardel::DecomposeOptions decompose;
  decompose.threads = threads;
  decompose.dither = settings.method.dither;
  decompose.channel = number - 1;
  // The walk takes every row, and the figure takes the input from the
  // signal: the channel's storage becomes the residue.
  decompose.keep_input = false;
  decompose.scratch_folder = vardel::ScratchFolderOf(settings.output_dir.string());
  if (run.status != nullptr) {
    decompose.progress = [&run, number, shown = ShowSifting(*run.status, prefix)](
                             int32_t row, int32_t rows, int32_t iteration) {
      if (shown) run.consoles.if_current(number - 1, [&] { shown(row, rows, iteration); });
      return true;
    };
  }
  decompose.events = PrintingTo(run.consoles.channel(number - 1));
  vardel::Result<vardel::Decomposition> decomposition =
      vardel::Decompose(std::move(channel), settings.num_IMF, decompose);
  if (!decomposition) return refuse_error(decomposition.error());
  // The IMF file as soon as the decomposition ends.
  record.iterations.assign(decomposition->iterations().begin(), decomposition->iterations().end());
  record.periods.clear();
  for (int32_t r = 0; r < decomposition->rows(); ++r) {
    record.periods.push_back(vardel::MeanPeriodOf(decomposition->imf(r)).samples);
  }
  run.Show(number, prefix + "writing " + files.imfs, true);
  // Complete, it waits closed: an input of many channels holds open only
  // the files of the channels being worked on.
  if (vardel::Result<int64_t> written =
          imfs_file->WriteInChunks(static_cast<int64_t>(decomposition->samples()),
                                   ImfFrames(*decomposition, decomposition->residue()));
      !written) {
    return refuse_error(written.error());
  }

  vardel::ChooseOptions choose;
  choose.threads = threads;
  choose.crossfade = settings.method.crossfade;
  choose.keep_residue = settings.method.keep_residue;
  choose.window = [&](const vardel::WindowReport& window) {
    record.windows.push_back(Inspected(window));
    run.Show(number, prefix + "window " + std::to_string(window.index + 1) + " of " +
                         std::to_string(windows));
  };
  vardel::Result<vardel::Choice> rebuilt =
      vardel::Choose(*decomposition, settings.Hurst_threshold, settings.num_IMF, choose);
  if (!rebuilt) return refuse_error(rebuilt.error());
  record.totals = {rebuilt->windows, rebuilt->hits, rebuilt->hit_sum};
  const std::vector<double> input = run.signal.channel(number - 1);

  run.Show(number, prefix + "drawing " + files.png + " and " + files.svg, true);
  // The file name alone: the folders are in the summary, and a long path
  // would leave the page.
  std::ostringstream title;
  title << FigureText(fs::path(settings.input_file).filename().string(), kTitleNameCharacters);
  if (run.channel_count > 1) title << ", channel " << number << " of " << run.channel_count;
  title << ": num_IMF " << settings.num_IMF << ", Hurst_threshold "
        << vardel::ThresholdText(settings.Hurst_threshold);
  if (!settings.method.off()) title << "; " << vardel::MethodOptionsText(settings.method);
  std::ostringstream subtitle;
  subtitle << record.totals.hit_count << " of " << record.totals.windows
           << " windows found an IMF above the threshold";
  if (record.totals.hit_count > 0) {
    subtitle << "; average cut IMF over them " << record.totals.average();
  }
  // What Vardel's output file would hold: the samples its encoding cannot
  // hold are saturated as Vardel saturates them.
  std::vector<double> output = rebuilt->output;
  vardel::Saturate(output, run.format);
  ReportFigure figure;
  figure.title = title.str();
  figure.subtitle = subtitle.str();
  figure.input = input;
  figure.rebuilt = rebuilt->output;
  figure.output = output;
  figure.full_scale = FullScaleOf(run.format);
  figure.samplerate = run.signal.sound ? run.samplerate : 0.0;
  figure.spectrum_samplerate = run.samplerate;
  figure.num_imf = settings.num_IMF;
  figure.threshold = settings.Hurst_threshold;
  figure.windows = record.windows;
  figure.imf_periods = record.periods;
  // The spectra beside the other channels' drawing; the drawing itself one
  // figure at a time.
  const ReportSpectra spectra = SpectraOf(figure);
  run.Show(number, prefix + "writing the listening page's sounds", true);
  if (vardel::Result<bool> page =
          AddChannelPage(run.folder, number, run.channel_count, run.samplerate, figure, spectra,
                         *decomposition, record.iterations, run.pages[number - 1]);
      !page) {
    vardel::Error error = page.error();
    error.path = settings.output_dir.string();
    return refuse_error(std::move(error));
  }
  const std::lock_guard figure_lock(figure_mutex);
  vardel::Result<std::string> png = run.folder.PathToWrite(files.png);
  if (!png) return refuse_error(png.error());
  vardel::Result<std::string> svg = run.folder.PathToWrite(files.svg);
  if (!svg) return refuse_error(svg.error());
  // In a process of its own: a drawing that exhausts the memory ends that
  // process alone, and the channel's other files are kept; a figure file
  // that cannot be written fails the run as any other file does.
  if (const FigureResult drawn =
          DrawReportApart(figure, {*png, files.png}, {*svg, files.svg}, &spectra);
      !drawn) {
    if (!drawn.fault().broke) return refuse(settings.output_dir.string(), drawn.fault().reason);
    record.figure_error = drawn.fault().reason;
    run.folder.Leave(files.png);
    run.folder.Leave(files.svg);
    return std::nullopt;
  }
  for (const std::string& name : {files.png, files.svg}) {
    if (vardel::Result<bool> finished = run.folder.Finished(name); !finished) {
      return refuse_error(finished.error());
    }
  }
  return std::nullopt;
}

int RunSequence(const InspectSettings& settings, const WarningRecorder& warnings, std::ostream& out,
                std::ostream& err, StatusLine* status) {
  const std::string& input = settings.input_file;
  vardel::Result<vardel::Signal> signal = vardel::ReadSignal(input, vardel::SoundRule::content);
  if (!signal) return Refuse(out, err, signal.error(), input);
  for (const vardel::Error& warning : signal->warnings) {
    err << kProgram << ": warning: " << vardel::Describe(warning) << std::endl;
  }
  WarnExactSilence(err, kProgram, *signal, "--dither 0.001 (or so) helps",
                   settings.method.dither.rms != 0.0);
  if (vardel::Result<bool> finite = vardel::CheckFinite(*signal); !finite) {
    return Refuse(out, err, finite.error(), input);
  }
  if (vardel::Result<bool> length = vardel::CheckLength(*signal); !length) {
    return Refuse(out, err, length.error(), input);
  }
  const int32_t channel_count = signal->channels();
  // libsndfile's limit on channels, one per IMF and one for the residue.
  constexpr int32_t kMostChannels = 1024;
  if (settings.num_IMF >= kMostChannels) {
    return Refuse(err, "num_IMF " + std::to_string(settings.num_IMF),
                  "the IMF file would need " + std::to_string(int64_t{settings.num_IMF} + 1) +
                      " channels; libsndfile writes at most " + std::to_string(kMostChannels));
  }
  // Vardel's measure, before any folder is made; the figure's copies of a
  // channel (input, rebuilt signal, a few per-window arrays) are small
  // beside the table.
  if (vardel::Result<bool> memory = vardel::CheckMemory(*signal, settings.num_IMF); !memory) {
    return Refuse(out, err, memory.error(), input);
  }
  if (const FigureResult devices = ReportDevicesAvailable(); !devices) {
    return Refuse(err, "cannot draw the figure", devices.fault().reason);
  }
  std::vector<std::string> names{kWindowsFile};
  for (int32_t c = 1; c <= channel_count; ++c) {
    const ChannelFiles files = FilesOf(c, channel_count);
    names.insert(names.end(), {files.imfs, files.png, files.svg});
    const std::vector<std::string> sounds = ListeningFileNames(c, channel_count, settings.num_IMF);
    names.insert(names.end(), sounds.begin(), sounds.end());
  }
  const std::vector<std::string> page_files = PageFileNames();
  names.insert(names.end(), page_files.begin(), page_files.end());
  vardel::Result<vardel::OutputFolder> folder =
      vardel::OutputFolder::Create(settings.output_dir.string(), names);
  if (!folder) return FileRefusal(err, kProgram, folder.error(), settings.output_dir.string());
  // The input is in the folder under a name the run writes: it would be lost.
  if (const std::optional<std::string> replaced = folder->Replaces(input)) {
    return Refuse(err, input, "is " + folder->Final(*replaced) + ", which the run would replace");
  }

  const auto frames = static_cast<int32_t>(signal->frames());
  OrderedConsole consoles(out, channel_count);
  std::vector<ChannelPage> pages(static_cast<std::size_t>(channel_count));
  const Run run{settings,      out,
                err,           status != nullptr && status->active() ? status : nullptr,
                *folder,       *signal,
                consoles,      signal->info.samplerate,
                channel_count, signal->info.format,
                pages};
  std::vector<InspectedChannel> inspected(static_cast<std::size_t>(channel_count));
  // The channels side by side, as Vardel runs them.
  const std::optional<Refusal> refused = vardel::EachChannel<Refusal>(
      channel_count, 0, vardel::ChannelsAtOnce(settings.num_IMF, frames, channel_count),
      [&](int32_t c, int32_t threads) {
        std::optional<Refusal> refusal =
            InspectChannel(run, c + 1, threads, inspected[static_cast<std::size_t>(c)]);
        consoles.finish(c, [failed = refusal.has_value()] { return !failed; });
        return refusal;
      });
  if (refused) return Refuse(out, err, input, *refused);
  signal->samples = std::vector<double>();  // "= {}" would keep the capacity

  if (run.status != nullptr) run.status->Show("writing " + std::string(kWindowsFile), true);
  if (vardel::Result<bool> table =
          folder->WriteText(kWindowsFile, WindowsTableText(settings.num_IMF, inspected));
      !table) {
    return FileRefusal(err, kProgram, table.error(), folder->Final(kWindowsFile));
  }
  if (run.status != nullptr) run.status->Show("writing " + std::string(vardel::kPageFile), true);
  if (vardel::Result<bool> page =
          WriteInspectPage(*folder, settings, *signal, pages, warnings.warnings());
      !page) {
    return FileRefusal(err, kProgram, page.error(), folder->Final(vardel::kPageFile));
  }
  if (vardel::Result<bool> committed = folder->Commit(); !committed) {
    return FileRefusal(err, kProgram, committed.error(), settings.output_dir.string());
  }

  std::vector<fs::path> written;
  written.reserve(names.size());
  std::vector<std::string> undrawn;
  for (const InspectedChannel& channel : inspected) {
    if (channel.figure_error.empty()) continue;
    const ChannelFiles files = FilesOf(channel.number, channel_count);
    undrawn.insert(undrawn.end(), {files.png, files.svg});
  }
  for (const std::string& name : names) {
    if (std::find(undrawn.begin(), undrawn.end(), name) == undrawn.end()) {
      written.push_back(folder->Final(name));
    }
  }
  PrintSummary(out, settings, *signal, inspected, written);
  // A console that went away does not undo the files, but the run did not
  // say all it had to.
  if (!out.flush()) {
    return Refuse(err, "standard output",
                  "could not be written in full; " + settings.output_dir.string() + " was written");
  }
  // A figure that could not be drawn fails the run, after the files that
  // were made are in place.
  int exit_status = 0;
  for (const InspectedChannel& channel : inspected) {
    if (channel.figure_error.empty()) continue;
    const ChannelFiles files = FilesOf(channel.number, channel_count);
    exit_status = Refuse(
        err, folder->Final(files.png) + " and " + files.svg,
        "cannot draw the figure: " + channel.figure_error + "; the other files were written");
  }
  return exit_status;
}

}  // namespace

int RunInspect(std::span<const char* const> args, std::ostream& out, std::ostream& err,
               StatusLine* status) {
  // Every warning the run prints goes on the listening page too.
  WarningRecorder recorder(err, std::string(kProgram) + ": warning: ");
  std::ostream recorded(&recorder);
  const InspectCommandLine command_line = ParseInspectCommandLine(args, out, recorded);
  if (!command_line.settings) return command_line.exit_status;
  const InspectSettings& settings = *command_line.settings;
  // Out of memory, it says what Vardel says, word for word, under its own name.
  return RefusingOutOfMemory(
      out, [&] { return RunSequence(settings, recorder, out, recorded, status); },
      [&] { return Refuse(err, settings.input_file, "not enough memory to process this signal"); });
}
