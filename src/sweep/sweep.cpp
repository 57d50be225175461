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

#include "api/stream_info.hpp"
#include "driver/diagnostics.hpp"
#include "file_safety/memory.hpp"
#include "file_safety/pending_file.hpp"
#include "output_folder/output_folder.hpp"
#include "signal_io/signal_files.hpp"
#include "stage/rebuild.hpp"
#include "vardel/vardel.hpp"

namespace {

constexpr const char* kProgram = "vardel-sweep";
constexpr const char* kSummaryFile = "summary.csv";

constexpr const char* kHelpText =
    "usage: vardel-sweep --num-imf LIST --threshold LIST [--threads N] INPUT OUTPUT_DIR\n"
    "\n"
    "Decomposes each channel of INPUT (read as Vardel reads it) once, into the\n"
    "largest num_IMF of LIST, and writes into OUTPUT_DIR (made when missing), for\n"
    "every combination of num_IMF and Hurst_threshold, the signal Vardel would write\n"
    "with them (kK_tT plus the input's extension), and summary.csv with one row\n"
    "per combination and channel.\n"
    "\n"
    "  --num-imf LIST     numbers of IMFs, comma-separated (6,8,10)\n"
    "  --threshold LIST   Hurst thresholds, comma-separated (0.3,0.5,0.7)\n"
    "  --threads N        threads for the decomposition and the estimates\n"
    "                     (default: OMP_NUM_THREADS, else every processor)\n"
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

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    items.emplace_back(text.substr(from, comma == std::string_view::npos ? comma : comma - from));
    if (comma == std::string_view::npos) return items;
    from = comma + 1;
  }
}

std::optional<int32_t> ParseCount(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int32_t value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseThreshold(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The reason alone of a failure that names its file first.
std::string ReasonOf(const vardel::Error& error, const std::string& path) {
  const std::string prefix = path + ": ";
  if (error.message.rfind(prefix, 0) == 0) return error.message.substr(prefix.size());
  return error.message;
}

void AddOnce(std::vector<int32_t>& values, int32_t value) {
  if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
}

}  // namespace

std::string ThresholdText(double threshold) {
  if (std::isnan(threshold)) return "nan";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, threshold);
  return {text, result.ptr};
}

std::string CombinationFile(int32_t num_imf, double threshold, const std::string& input_file) {
  std::string extension = ".wav";
  if (IsSoundPath(input_file)) {
    const std::string own = std::filesystem::path(input_file).extension().string();
    if (!own.empty()) extension = own;
  }
  std::string name = "k";
  name.append(std::to_string(num_imf)).append("_t").append(ThresholdText(threshold));
  return name.append(extension);
}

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
      out << kHelpText << std::flush;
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
    if (name != "--num-imf" && name != "--threshold" && name != "--threads") {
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
    if (name == "--threads") {
      const std::optional<int32_t> threads = ParseCount(*value);
      if (!threads || *threads < 1) {
        command.exit_status =
            Usage(err, "--threads \"" + *value + "\" is not a count of 1 or more");
        return command;
      }
      settings.threads = *threads;
      continue;
    }
    for (const std::string& item : SplitList(*value)) {
      if (name == "--num-imf") {
        const std::optional<int32_t> count = ParseCount(item);
        if (!count) {
          command.exit_status =
              Usage(err, "--num-imf \"" + item + "\" is not a number of IMFs (0 to 2147483647)");
          return command;
        }
        AddOnce(settings.num_imfs, *count);
      } else {
        const std::optional<double> threshold = ParseThreshold(item);
        if (!threshold) {
          command.exit_status = Usage(err, "--threshold \"" + item + "\" is not a number");
          return command;
        }
        // Once per file name, as vardel-batch takes them: NaN and -NaN
        // are one "tnan"; 0 and -0 stay two.
        if (std::none_of(settings.thresholds.begin(), settings.thresholds.end(),
                         [&](double t) { return ThresholdText(t) == ThresholdText(*threshold); })) {
          settings.thresholds.push_back(*threshold);
        }
      }
    }
    (name == "--num-imf" ? have_num_imf : have_threshold) = true;
  }
  if (!have_num_imf || !have_threshold) {
    command.exit_status =
        Usage(err, have_num_imf ? "--threshold is missing" : "--num-imf is missing");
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

struct Combination {
  int32_t num_imf = 0;
  double threshold = 0.0;
  std::string file;
  std::vector<vardel::Choice> choices;  // each channel's, output written and dropped
};

// Whole doubles at value `at` of a scratch file, and back.
bool WriteAt(int fd, std::span<const double> values, std::size_t at, std::string& error) {
  const char* bytes = reinterpret_cast<const char*>(values.data());
  std::size_t left = values.size_bytes();
  auto offset = static_cast<off_t>(at * sizeof(double));
  while (left > 0) {
    const ssize_t put = ::pwrite(fd, bytes, left, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = SystemReason(put < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += put;
    left -= static_cast<std::size_t>(put);
    offset += put;
  }
  return true;
}

bool ReadAt(int fd, std::span<double> values, std::size_t at, std::string& error) {
  char* bytes = reinterpret_cast<char*>(values.data());
  std::size_t left = values.size_bytes();
  auto offset = static_cast<off_t>(at * sizeof(double));
  while (left > 0) {
    const ssize_t got = ::pread(fd, bytes, left, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? SystemReason(errno) : "the file is shorter than written";
      return false;
    }
    bytes += got;
    left -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

bool WriteSummary(const std::filesystem::path& path, const std::vector<Combination>& combinations,
                  const std::vector<std::vector<int64_t>>& saturated, std::string& error) {
  std::ostringstream table;
  table << "num_imf,threshold,channel,windows,hits,average_cut_imf,saturated,file\n";
  for (std::size_t i = 0; i < combinations.size(); ++i) {
    const Combination& combination = combinations[i];
    for (std::size_t c = 0; c < combination.choices.size(); ++c) {
      const vardel::Choice& choice = combination.choices[c];
      // The average as Vardel prints it: the stream's default format.
      std::ostringstream average;
      average << choice.average_cut_imf();
      table << combination.num_imf << "," << ThresholdText(combination.threshold) << "," << c + 1
            << "," << choice.windows << "," << choice.hits << "," << average.str() << ","
            << saturated[i][c] << "," << combination.file << "\n";
    }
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

int SweepSequence(const SweepSettings& settings, std::ostream& out, std::ostream& err) {
  vardel::Result<vardel::Signal> signal = vardel::ReadSignal(settings.input_file);
  if (!signal) {
    const std::string& message = signal.error().message;
    if (message.rfind(settings.input_file + ": ", 0) != 0) {
      err << kProgram << ": " << message << std::endl;  // names the file itself
      return 1;
    }
    return Refuse(err, settings.input_file, ReasonOf(signal.error(), settings.input_file));
  }
  for (const std::string& warning : signal->warnings) err << kProgram << ": " << warning << "\n";
  if (const std::string unprocessable =
          DescribeUnprocessableSamples(signal->samples, signal->channels(), signal->info.format);
      !unprocessable.empty()) {
    return Refuse(err, settings.input_file, unprocessable);
  }
  const int32_t channel_count = signal->channels();
  if (const std::string short_signal = ShortSignalError(static_cast<int32_t>(signal->frames()));
      !short_signal.empty()) {
    return Refuse(err, settings.input_file, short_signal);
  }

  std::vector<Combination> combinations;
  std::vector<std::string> names;
  for (const int32_t num_imf : settings.num_imfs) {
    for (const double threshold : settings.thresholds) {
      Combination combination;
      combination.num_imf = num_imf;
      combination.threshold = threshold;
      combination.file = CombinationFile(num_imf, threshold, settings.input_file);
      names.push_back(combination.file);
      combinations.push_back(std::move(combination));
    }
  }
  names.emplace_back(kSummaryFile);
  std::string error;
  std::optional<StagedFolder> folder = StagedFolder::Create(settings.output_dir, names, error);
  if (!folder) return Refuse(err, settings.output_dir, error);

  const int32_t most_imfs = *std::max_element(settings.num_imfs.begin(), settings.num_imfs.end());
  const std::size_t frames = signal->frames();
  const auto channels = static_cast<std::size_t>(channel_count);
  // Held beside one decomposition and its choice: the signal, and with
  // several channels one combination's channels read back and interleaved.
  // The grid's size adds nothing: each file is written as soon as it is
  // known (with several channels, once its last channel is).
  const double held =
      static_cast<double>(signal->samples.size()) * 8.0 * (channel_count > 1 ? 3.0 : 1.0);
  if (const std::string shortfall =
          MemoryShortfall(most_imfs, static_cast<int32_t>(frames), AvailableMemory(), held);
      !shortfall.empty()) {
    return Refuse(err, settings.input_file, shortfall);
  }
  // Each channel's rebuilt signals wait here, combination after
  // combination, until the last channel's are known.
  std::optional<PendingFile> scratch;
  if (channel_count > 1) {
    scratch = folder->Scratch(error);
    if (!scratch) return Refuse(err, settings.output_dir, error);
  }
  const StreamDescription description = ToDescription(signal->info);
  const auto write = [&](const Combination& combination, std::span<double> interleaved) {
    std::optional<OutputSoundFile> output =
        OutputSoundFile::Into(folder->File(combination.file), combination.file, description, error);
    return output && WriteSignal(*output, interleaved, error);
  };

  vardel::DecomposeOptions decompose_options;
  decompose_options.threads = settings.threads;
  // The spline's diagnostics, as Vardel prints them.
  decompose_options.diagnostics = [&out](const std::string& line) { out << line << "\n"; };
  vardel::ChooseOptions choose_options;
  choose_options.threads = settings.threads;
  std::vector<std::vector<int64_t>> saturated(combinations.size());
  for (int32_t c = 0; c < channel_count; ++c) {
    vardel::Result<vardel::Decomposition> decomposition =
        vardel::Decompose(signal->channel(c), most_imfs, decompose_options);
    if (!decomposition) return Refuse(err, settings.input_file, decomposition.error().message);
    for (std::size_t i = 0; i < combinations.size(); ++i) {
      Combination& combination = combinations[i];
      vardel::Result<vardel::Choice> choice = vardel::Choose(*decomposition, combination.threshold,
                                                             combination.num_imf, choose_options);
      if (!choice) return Refuse(err, settings.input_file, choice.error().message);
      saturated[i].push_back(vardel::CountSaturated(choice->output, signal->info));
      if (channel_count == 1) {
        if (!write(combination, choice->output)) {
          return Refuse(err, folder->Final(combination.file).string(), error);
        }
      } else if (!WriteAt(scratch->fd(), choice->output, (i * channels + c) * frames, error)) {
        return Refuse(err, settings.output_dir, "cannot hold the rebuilt channels: " + error);
      }
      choice->output = std::vector<double>();  // its storage too: {} would keep it
      combination.choices.push_back(std::move(*choice));
    }
  }
  signal->samples = {};
  if (channel_count > 1) {
    std::vector<double> rebuilt(channels * frames);
    std::vector<double> interleaved(channels * frames);
    for (std::size_t i = 0; i < combinations.size(); ++i) {
      if (!ReadAt(scratch->fd(), rebuilt, i * channels * frames, error)) {
        return Refuse(err, settings.output_dir, "cannot read the rebuilt channels back: " + error);
      }
      for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) {
          interleaved[f * channels + c] = rebuilt[c * frames + f];
        }
      }
      if (!write(combinations[i], interleaved)) {
        return Refuse(err, folder->Final(combinations[i].file).string(), error);
      }
    }
  }
  if (!WriteSummary(folder->File(kSummaryFile).PathToWrite(), combinations, saturated, error)) {
    return Refuse(err, folder->Final(kSummaryFile).string(), error);
  }
  if (!folder->Commit(error)) return Refuse(err, settings.output_dir, error);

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
  if (!command.settings) return command.exit_status;
  return RefusingOutOfMemory(
      out, [&] { return SweepSequence(*command.settings, out, err); },
      [&] { return Refuse(err, command.settings->input_file, "not enough memory for this grid"); });
}
