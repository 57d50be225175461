// The public interface over the driver's signal files and the two halves
// of the processing stage.
#include "vardel/vardel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "api/state.hpp"
#include "api/stream_info.hpp"
#include "hig/hig.hpp"
#include "signal_io/encoding_range.hpp"
#include "signal_io/signal_files.hpp"
#include "stage/rebuild.hpp"

namespace vardel {

namespace {

constexpr const char* kPrefix = "Vardel: ";

// Thrown through the decomposer from the progress function; never leaves
// this file.
struct Cancelled {};

// The lines a stream receives, handed one by one to a function (or dropped).
class LineBuf : public std::streambuf {
 public:
  explicit LineBuf(const std::function<void(const std::string&)>& sink) : sink_(sink) {}
  ~LineBuf() override {
    if (!line_.empty() && sink_) sink_(line_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    Put(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Put(text[i]);
    return n;
  }

 private:
  void Put(char c) {
    if (!sink_) return;
    if (c == '\n') {
      sink_(line_);
      line_.clear();
    } else {
      line_.push_back(c);
    }
  }
  const std::function<void(const std::string&)>& sink_;
  std::string line_;
};

// The message of a line the driver printed, without its prefix and line end.
std::string MessageOf(std::string text) {
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  if (text.rfind(kPrefix, 0) == 0) text.erase(0, std::char_traits<char>::length(kPrefix));
  return text;
}

}  // namespace

const char* Version() { return VARDEL_VERSION; }

StreamInfo DoubleWavInfo(int32_t samplerate, int32_t channels) {
  return ToInfo(DoubleWavDescription(samplerate, channels));
}

std::vector<double> Signal::channel(int32_t index) const {
  const auto stride = static_cast<std::size_t>(channels());
  std::vector<double> values;
  if (index < 0 || static_cast<std::size_t>(index) >= stride) return values;
  values.reserve(frames());
  for (std::size_t f = 0; f < frames(); ++f) {
    values.push_back(samples[f * stride + static_cast<std::size_t>(index)]);
  }
  return values;
}

Result<Signal> ReadSignal(const std::string& path) {
  if (path.empty()) return Fail(ErrorKind::file, kEmptyInputPath, path);
  std::ostringstream out;
  std::ostringstream err;
  try {
    std::optional<SignalBuffer> buffer = ::ReadSignal(path, out, err);
    if (!buffer) {
      const std::string text = !err.str().empty() ? err.str() : out.str();
      return Fail(ErrorKind::file, MessageOf(text), path);
    }
    Signal signal;
    signal.info = ToInfo(buffer->description);
    signal.samples = std::move(buffer->samples);
    std::istringstream lines(err.str());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) signal.warnings.push_back(MessageOf(line));
    }
    return signal;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Fail(ErrorKind::out_of_memory, path + ": not enough memory to read this signal");
}

int64_t CountSaturated(std::span<const double> samples, const StreamInfo& info) {
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<double> chunk;
  int64_t saturated = 0;
  for (std::size_t done = 0; done < samples.size(); done += kChunk) {
    const std::span<const double> part =
        samples.subspan(done, std::min(kChunk, samples.size() - done));
    chunk.assign(part.begin(), part.end());
    SaturateForEncoding(info.format, chunk);
    for (std::size_t i = 0; i < part.size(); ++i) {
      // Bit for bit: a NaN is never replaced.
      saturated += std::bit_cast<uint64_t>(chunk[i]) != std::bit_cast<uint64_t>(part[i]);
    }
  }
  return saturated;
}

Result<int64_t> WriteSignal(const std::string& path, std::span<const double> interleaved,
                            const StreamInfo& info) {
  const auto channels = static_cast<std::size_t>(std::max(info.channels, 1));
  if (interleaved.size() % channels != 0) {
    return Fail(ErrorKind::invalid_argument, path + ": " + std::to_string(interleaved.size()) +
                                                 " samples are no whole frames of " +
                                                 std::to_string(channels) + " channels");
  }
  try {
    const int64_t saturated = CountSaturated(interleaved, info);
    std::string error;
    if (!WriteSoundFile(path, ToDescription(info), interleaved, error)) {
      return Fail(ErrorKind::file, path + ": " + error, path);
    }
    return saturated;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Fail(ErrorKind::out_of_memory, path + ": not enough memory to write this signal");
}

Result<bool> WriteDump(const std::string& path, std::span<const double> samples) {
  std::string error;
  if (!::WriteDump(path, samples, error)) return Fail(ErrorKind::file, path + ": " + error, path);
  return true;
}

Result<bool> CheckSamples(std::span<const double> interleaved, const StreamInfo& info) {
  std::string error = DescribeUnprocessableSamples(interleaved, info.channels, info.format);
  if (!error.empty()) return Fail(ErrorKind::invalid_argument, std::move(error));
  return true;
}

int32_t Decomposition::rows() const { return state_->core.imfs.rows(); }
std::size_t Decomposition::samples() const { return state_->input.size(); }
std::span<const double> Decomposition::imfs() const {
  const ImfTable& table = state_->core.imfs;
  if (table.rows() == 0) return {};
  return {table.row(0).data(), static_cast<std::size_t>(table.rows()) * samples()};
}
std::span<const double> Decomposition::imf(int32_t row) const {
  if (row < 0 || row >= rows()) return {};
  return state_->core.imfs.row(row);
}
std::span<const double> Decomposition::residue() const { return state_->core.residue; }
std::span<const int32_t> Decomposition::iterations() const { return state_->core.iterations; }
std::span<const double> Decomposition::input() const { return state_->input; }

Result<Decomposition> Decompose(std::span<const double> signal, int32_t num_imf,
                                const DecomposeOptions& options) {
  std::vector<double> copy;
  try {
    copy.assign(signal.begin(), signal.end());
  } catch (const std::bad_alloc&) {
    return Fail(ErrorKind::out_of_memory,
                "not enough memory for a signal of " + std::to_string(signal.size()) + " samples");
  }
  return Decompose(std::move(copy), num_imf, options);
}

Result<Decomposition> Decompose(std::vector<double>&& signal, int32_t num_imf,
                                const DecomposeOptions& options) {
  const std::size_t count = signal.size();
  if (num_imf < 0) {
    return Fail(ErrorKind::invalid_argument,
                "num_IMF " + std::to_string(num_imf) +
                    " is negative; the number of IMFs must be 0 or more");
  }
  if (count > static_cast<std::size_t>(kMaxEmdSamples)) {
    return Fail(ErrorKind::invalid_argument,
                "signal of " + std::to_string(count) + " samples is longer than the " +
                    std::to_string(kMaxEmdSamples) + " samples the decomposition supports");
  }
  // A lone signal, bound for no file: only the arithmetic's bound.
  if (std::string error = DescribeUnprocessableSamples(signal, 0, 0); !error.empty()) {
    return Fail(ErrorKind::invalid_argument, std::move(error));
  }
  try {
    auto state = std::make_shared<Decomposition::State>();
    state->input = std::move(signal);
    DecomposeEvents events;
    events.threads = options.threads;
    if (options.progress) {
      events.sifting = [&progress = options.progress](int32_t row, int32_t rows, int32_t it) {
        if (!progress(row, rows, it)) throw Cancelled{};
      };
    }
    LineBuf lines(options.diagnostics);
    std::ostream diagnostics(&lines);
    DecomposeOutcome outcome = ::Decompose(state->input, num_imf, diagnostics, events);
    if (!outcome.decomposition) {
      const bool memory = outcome.error.rfind("not enough memory", 0) == 0;
      return Fail(memory ? ErrorKind::out_of_memory : ErrorKind::invalid_argument,
                  std::move(outcome.error));
    }
    state->core = std::move(*outcome.decomposition);
    return Decomposition(std::move(state));
  } catch (const Cancelled&) {
    return Fail(ErrorKind::cancelled, "decomposition stopped");
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Fail(ErrorKind::out_of_memory, "not enough memory for " + std::to_string(num_imf) +
                                            " IMFs of " + std::to_string(count) + " samples");
}

namespace {

// Every window's exponents of `rows`; keep_going is asked between batches.
std::vector<double> Estimate(RowSpans rows, int32_t threads,
                             const std::function<bool()>& keep_going) {
  if (keep_going && !keep_going()) throw Cancelled{};
  return EstimateExponents(rows, threads, [&keep_going] {
    if (keep_going && !keep_going()) throw Cancelled{};
  });
}

}  // namespace

Result<Choice> Choose(const Decomposition& decomposition, double threshold, int32_t num_imf,
                      const ChooseOptions& options) {
  Decomposition::State& state = *decomposition.state();
  const int32_t rows = state.core.imfs.rows();
  if (num_imf < 0) num_imf = rows;
  if (num_imf > rows) {
    return Fail(ErrorKind::invalid_argument, "num_IMF " + std::to_string(num_imf) +
                                                 " is above the " + std::to_string(rows) +
                                                 " IMFs of the decomposition");
  }
  const auto count = static_cast<int32_t>(state.input.size());
  if (std::string error = ShortSignalError(count); !error.empty()) {
    return Fail(ErrorKind::invalid_argument, std::move(error));
  }
  try {
    const RowPrefix prefix = PrefixRows(state.input, state.core, num_imf);
    std::vector<double> fresh;
    std::span<const double> exponents;
    std::size_t stride = 0;
    if (prefix.same_rows) {
      std::lock_guard<std::mutex> lock(state.exponents_mutex);
      if (!state.exponents_ready) {
        state.exponents = Estimate(RowsOf(state.core.imfs), options.threads, options.keep_going);
        state.exponents_ready = true;
      }
      exponents = state.exponents;
      stride = static_cast<std::size_t>(std::max(0, rows - kFirstCandidateRow));
    } else {
      fresh = Estimate(prefix.rows, options.threads, options.keep_going);
      exponents = fresh;
      stride = static_cast<std::size_t>(std::max(0, num_imf - kFirstCandidateRow));
    }

    Choice choice;
    choice.num_imf = num_imf;
    choice.threshold = threshold;
    choice.output.assign(prefix.residue.begin(), prefix.residue.end());
    choice.windows = ::WindowCount(count);
    choice.candidates = std::max(0, num_imf - kFirstCandidateRow);
    const auto windows = static_cast<std::size_t>(choice.windows);
    choice.exponents.reserve(windows * static_cast<std::size_t>(choice.candidates));
    choice.cut_imf.reserve(windows);
    choice.hit.reserve(windows);

    WalkEvents events;
    events.known_exponents = exponents;
    events.known_stride = stride;
    events.window = [&](const WindowVisit& visit) {
      choice.exponents.insert(choice.exponents.end(), visit.exponents.begin(),
                              visit.exponents.end());
      choice.cut_imf.push_back(visit.choice.cut_row + 1);
      choice.hit.push_back(visit.choice.hit ? 1 : 0);
      choice.nan_warnings += visit.choice.nan_count;
    };
    const WalkTotals totals = WalkWindows(prefix.rows, threshold, choice.output, events);
    choice.hits = totals.hit_count;
    choice.hit_sum = totals.hit_sum;
    return choice;
  } catch (const Cancelled&) {
    return Fail(ErrorKind::cancelled, "choice stopped");
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return Fail(ErrorKind::out_of_memory, "not enough memory to choose among " +
                                            std::to_string(num_imf) + " IMFs of " +
                                            std::to_string(count) + " samples");
}

double Higuchi(std::span<const double> window) {
  hig_estimator estimator;
  const auto n = static_cast<int32_t>(
      std::min(window.size(), static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  return estimator.gen_hig(window.data(), n);
}

Result<double> HurstEmd(const Decomposition& decomposition, int32_t first, int32_t last) {
  const int32_t rows = decomposition.rows();
  if (first < 1 || first > last || last > rows) {
    return Fail(ErrorKind::invalid_argument, "IMF range " + std::to_string(first) + " .. " +
                                                 std::to_string(last) + " is not within 1 .. " +
                                                 std::to_string(rows));
  }
  return *HurstFromVariances(decomposition.state()->core.imfs, first, last);
}

int32_t WindowCount(std::size_t samples) {
  return ::WindowCount(static_cast<int32_t>(
      std::min(samples, static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))));
}

MeanPeriod MeanPeriodOf(std::span<const double> row, double samplerate) {
  MeanPeriod period;
  // The last sample with a sign, and where the first and last crossings lie.
  std::size_t last = 0;
  bool have_last = false;
  double first_at = 0.0;
  double last_at = 0.0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const double v = row[i];
    if (!(v > 0.0) && !(v < 0.0)) continue;  // zero or NaN
    if (have_last && (v > 0.0) != (row[last] > 0.0)) {
      const double a = row[last];
      const double at = static_cast<double>(last) + static_cast<double>(i - last) * (a / (a - v));
      if (period.zero_crossings == 0) first_at = at;
      last_at = at;
      ++period.zero_crossings;
    }
    last = i;
    have_last = true;
  }
  if (period.zero_crossings >= 2) {
    period.samples = 2.0 * (last_at - first_at) / static_cast<double>(period.zero_crossings - 1);
    if (samplerate > 0.0 && std::isfinite(samplerate)) period.hertz = samplerate / period.samples;
  }
  return period;
}

}  // namespace vardel
