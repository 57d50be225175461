// A grid of (num_IMF, Hurst_threshold) choices from one decomposition per
// channel: how the grid's values are read, how its files are named, and the
// sweep that vardel-sweep and vardel-batch both run.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/side_by_side.hpp"
#include "api/state.hpp"
#include "file_safety/memory.hpp"
#include "signal_io/signal_files.hpp"
#include "vardel/vardel.hpp"

namespace vardel {

namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    items.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

Error BadValue(const char* option, std::string token) {
  Error error = MakeError(ErrorKind::bad_grid_value);
  error.option = option;
  error.token = std::move(token);
  return error;
}

template <typename T>
void AddOnce(std::vector<T>& values, T value) {
  // Bit for bit, so that NaN is given once and -0 stays apart from 0.
  const auto same = [&](const T& v) {
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bits are the point
    return std::memcmp(&v, &value, sizeof(T)) == 0;
  };
  if (std::none_of(values.begin(), values.end(), same)) values.push_back(value);
}

// strtod in the C locale whatever the process's locale (a Python host may
// have set one with another decimal point).
double StrtodC(const char* text, char** end) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return ::strtod_l(text, end, c_locale);
}

// "0,5" and "1,25": two whole numbers, the second unsigned, as a decimal
// comma writes one threshold. Taken as a list they would run thresholds the
// writer never meant, so the pair is refused, whole.
bool LooksLikeDecimalComma(const std::vector<std::string>& items) {
  if (items.size() != 2) return false;
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view whole = items[0];
  if (!whole.empty() && (whole.front() == '-' || whole.front() == '+')) whole.remove_prefix(1);
  return digits(whole) && digits(items[1]);
}

}  // namespace

Result<std::vector<int32_t>> ParseNumImfList(const std::string& text) {
  std::vector<int32_t> values;
  for (const std::string& item : SplitList(text)) {
    int32_t value = 0;
    const bool digits = !item.empty() && item.find_first_not_of("0123456789") == std::string::npos;
    const auto [end, status] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (!digits || status != std::errc() || end != item.data() + item.size()) {
      return BadValue("--num-imf", item);
    }
    AddOnce(values, value);
  }
  return values;
}

Result<std::vector<double>> ParseThresholdList(const std::string& text) {
  std::vector<double> values;
  const std::vector<std::string> items = SplitList(text);
  if (LooksLikeDecimalComma(items)) return BadValue("--threshold", text);
  for (const std::string& item : items) {
    // No leading white space (strtod would skip it) and no NUL inside.
    if (item.empty() || std::strchr(" \t\n\v\f\r", item.front()) != nullptr ||
        item.find('\0') != std::string::npos) {
      return BadValue("--threshold", item);
    }
    char* end = nullptr;
    const double value = StrtodC(item.c_str(), &end);
    if (end != item.c_str() + item.size()) return BadValue("--threshold", item);
    // Once per file name: NaN and -NaN are one "tnan"; 0 and -0 stay two.
    if (std::none_of(values.begin(), values.end(),
                     [&](double t) { return ThresholdText(t) == ThresholdText(value); })) {
      values.push_back(value);
    }
  }
  return values;
}

std::string GridFileName(int32_t num_imf, double threshold, const std::string& input_path,
                         const MethodOptions& options) {
  std::string extension = ".wav";
  if (detail::IsSoundPath(input_path)) {
    const std::string own = std::filesystem::path(input_path).extension().string();
    if (!own.empty()) extension = own;
  }
  std::string name = "k";
  name.append(std::to_string(num_imf)).append("_t").append(ThresholdText(threshold));
  return name.append(MethodOptionsTag(options)).append(extension);
}

std::string GridFileName(int32_t num_imf, double threshold, const Signal& input,
                         const MethodOptions& options) {
  std::string name = "k";
  name.append(std::to_string(num_imf)).append("_t").append(ThresholdText(threshold));
  name.append(MethodOptionsTag(options));
  return name.append(OutputExtension(input.path, input.sound, input.info.format));
}

std::vector<GridPoint> Grid(std::span<const int32_t> num_imfs, std::span<const double> thresholds) {
  std::vector<GridPoint> points;
  points.reserve(num_imfs.size() * thresholds.size());
  for (const int32_t k : num_imfs) {
    for (const double t : thresholds) points.push_back({k, t});
  }
  return points;
}

Result<bool> CheckSweep(const Signal& signal, int32_t most_num_imf) {
  if (Result<bool> finite = CheckFinite(signal); !finite) return finite;
  if (Result<bool> length = CheckLength(signal); !length) return length;
  if (most_num_imf < 0) return true;
  // Every channel's decomposition is kept for the whole grid (its rows, its
  // input and its residue), beside one point's interleaved output.
  const std::size_t frames = signal.frames();
  const auto length32 = static_cast<int32_t>(
      std::min(frames, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  const double samples = static_cast<double>(frames);
  const double held_per_channel =
      (static_cast<double>(most_num_imf) + 2.0) * samples * sizeof(double);
  const double extra = static_cast<double>(signal.channels() - 1) * held_per_channel +
                       static_cast<double>(signal.channels()) * samples * sizeof(double);
  // With the tables on file, each further channel holds its input and its
  // residue.
  const double spilled_extra =
      static_cast<double>(signal.channels() - 1) * 2.0 * samples * sizeof(double) +
      static_cast<double>(signal.channels()) * samples * sizeof(double);
  Result<bool> fits = detail::DecompositionFits(most_num_imf, length32, detail::AvailableMemory(),
                                                extra, true, spilled_extra);
  if (!fits) {
    Error shortfall = fits.error();
    shortfall.path = signal.path;
    return shortfall;
  }
  return true;
}

namespace {

// Sweep once its checks have passed, for the largest num_imf `most`; a want
// of memory is thrown.
Result<std::vector<SweepRow>> SweepChecked(const Signal& signal, std::span<const GridPoint> points,
                                           const SweepOptions& options, int32_t most) {
  using Clock = std::chrono::steady_clock;

  const int32_t channels = signal.channels();
  const std::size_t frames = signal.frames();
  const auto stride = static_cast<std::size_t>(channels);
  ChooseOptions choose_options;
  choose_options.keep_going = options.keep_going;
  choose_options.crossfade = options.method.crossfade;
  choose_options.keep_residue = options.method.keep_residue;
  // A point of fewer rows than the most needs the input for its residue.
  const bool keep_input = std::any_of(points.begin(), points.end(),
                                      [most](const GridPoint& p) { return p.num_imf < most; });
  const auto with_path = [&signal](Error error) {
    if (error.path.empty()) error.path = signal.path;
    return error;
  };

  // Each channel decomposed once, the channels side by side: CheckSweep
  // counted one channel's work arrays beside every decomposition held,
  // and each further channel at once needs its own.
  std::vector<std::optional<Decomposition>> decompositions(stride);
  std::vector<double> decompose_seconds(stride, 0.0);
  // Held for the whole grid per channel: its rows, its input and its
  // residue, and one point's output; while it is decomposed, the
  // decomposer's work arrays beside them.
  const auto length32 = static_cast<int32_t>(
      std::min(frames, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  const double samples = static_cast<double>(frames);
  const double held = (static_cast<double>(most) + 3.0) * samples * sizeof(double);
  const double work = detail::DecompositionBytes(most, length32) -
                      (static_cast<double>(most) + 2.0) * samples * sizeof(double);
  const int32_t fit =
      detail::ChannelsThatFitBeside(work, held, channels, detail::AvailableMemory());
  // The spline's reports in channel order, as one channel after another
  // gives them.
  detail::InChannelOrder<DecomposeEvent> events(channels, options.events);
  if (std::optional<Error> failed = detail::EachChannel<Error>(
          channels, options.threads, fit,
          [&](int32_t c, int32_t threads) -> std::optional<Error> {
            const Clock::time_point start = Clock::now();
            DecomposeOptions decompose;
            decompose.threads = threads;
            decompose.keep_input = keep_input;
            decompose.scratch_folder = options.scratch_folder;
            decompose.dither = options.method.dither;
            decompose.channel = c;
            if (options.events) {
              decompose.events = [&events, c](const DecomposeEvent& e) { events.report(c, e); };
            }
            if (options.keep_going) {
              decompose.progress = [&keep_going = options.keep_going](int32_t, int32_t, int32_t) {
                return keep_going();
              };
            }
            Result<Decomposition> d = Decompose(signal.channel(c), most, decompose);
            events.finish(c, d.ok());
            if (!d) return with_path(d.error());
            decompositions[static_cast<std::size_t>(c)] = std::move(*d);
            decompose_seconds[static_cast<std::size_t>(c)] =
                std::chrono::duration<double>(Clock::now() - start).count();
            return std::nullopt;
          },
          options.keep_going, MakeError(ErrorKind::cancelled))) {
    return *failed;
  }

  std::vector<SweepRow> rows;
  rows.reserve(points.size() * stride);
  // One combination's interleaved output at a time, written before the next.
  std::vector<double> interleaved(frames * stride);
  std::vector<SweepRow> point_rows(stride);
  for (const GridPoint& point : points) {
    const std::string file = GridFileName(point.num_imf, point.threshold, signal, options.method);
    // Every channel's choice, side by side; the choices hold no more than
    // their outputs beside the decompositions.
    if (std::optional<Error> failed = detail::EachChannel<Error>(
            channels, options.threads, channels,
            [&](int32_t c, int32_t threads) -> std::optional<Error> {
              const Clock::time_point start = Clock::now();
              const Decomposition& d = *decompositions[static_cast<std::size_t>(c)];
              ChooseOptions choose = choose_options;
              choose.threads = threads;
              Result<Choice> choice = Choose(d, point.threshold, point.num_imf, choose);
              if (!choice) return with_path(choice.error());
              for (std::size_t f = 0; f < frames; ++f) {
                interleaved[f * stride + static_cast<std::size_t>(c)] = choice->output[f];
              }
              SweepRow& row = point_rows[static_cast<std::size_t>(c)];
              row.num_imf = point.num_imf;
              row.threshold = point.threshold;
              row.channel = c + 1;
              row.samples = static_cast<int64_t>(frames);
              row.windows = choice->windows;
              row.hits = choice->hits;
              row.average_cut_imf = choice->average_cut_imf();
              row.saturated = CountSaturated(choice->output, signal.info);
              const std::span<const int32_t> iterations =
                  d.iterations().first(static_cast<std::size_t>(point.num_imf));
              row.iterations = std::accumulate(iterations.begin(), iterations.end(), int64_t{0});
              row.seconds = decompose_seconds[static_cast<std::size_t>(c)] +
                            std::chrono::duration<double>(Clock::now() - start).count();
              row.file = file;
              return std::nullopt;
            },
            options.keep_going, MakeError(ErrorKind::cancelled))) {
      return *failed;
    }
    const std::size_t first_row = rows.size();
    rows.insert(rows.end(), point_rows.begin(), point_rows.end());
    if (options.write) {
      GridOutput output;
      output.point = point;
      output.file = file;
      output.interleaved = interleaved;
      output.info = &signal.info;
      output.rows = std::span<const SweepRow>(rows).subspan(first_row);
      if (Result<bool> written = options.write(output); !written) return written.error();
    }
  }
  return rows;
}

}  // namespace

Result<std::vector<SweepRow>> Sweep(const Signal& signal, std::span<const GridPoint> points,
                                    const SweepOptions& options) {
  if (points.empty()) return std::vector<SweepRow>{};
  const int32_t most = std::max_element(points.begin(), points.end(), [](auto& a, auto& b) {
                         return a.num_imf < b.num_imf;
                       })->num_imf;
  if (Result<bool> checked = CheckSweep(signal, most); !checked) return checked.error();
  if (Result<bool> valid = CheckMethodOptions(options.method); !valid) return valid.error();
  try {
    return SweepChecked(signal, points, options, most);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // The grid's arrays beyond memory: refused as a decomposition's are, not
  // thrown.
  Error error = OutOfMemory(most, signal.frames());
  error.path = signal.path;
  return error;
}

}  // namespace vardel
