// The public interface over the driver's signal files and the two halves
// of the processing stage.
#include "vardel/vardel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "api/state.hpp"
#include "file_safety/memory.hpp"
#include "hig/hig.hpp"
#include "signal_io/encoding_range.hpp"
#include "signal_io/signal_files.hpp"
#include "stage/crossfade.hpp"
#include "stage/dither.hpp"
#include "stage/rebuild.hpp"

namespace vardel {

namespace {

// Thrown through the decomposer from the progress function; never leaves
// this file.
struct Cancelled {};

// A file step's fault about the file at `path`.
Error WriteFault(const std::string& path, Error fault) {
  // The fault comes in by value, so setting the path leaves the caller's error alone and keeps its
  // other facts.
  fault.path = path;
  return fault;
}

// A write of anything but whole frames would drop the last, partial one.
Result<bool> WholeFrames(const std::string& path, std::size_t samples, int32_t channel_count) {
  // A channel count below 1 is taken as 1, which keeps the remainder below from dividing by zero
  // and lets every length pass. With 2 channels, 7 samples leave a remainder of 1 and are refused;
  // an empty buffer passes.
  const auto channels = static_cast<std::size_t>(std::max(channel_count, 1));
  if (samples % channels == 0) return true;
  Error error = Fail(ErrorKind::invalid_argument, path + ": " + std::to_string(samples) +
                                                      " samples are no whole frames of " +
                                                      std::to_string(channels) + " channels");
  error.count = static_cast<int64_t>(samples);
  error.channels = static_cast<int32_t>(channels);
  return error;
}

}  // namespace

const char* Version() { return VARDEL_VERSION; }

StreamInfo DoubleWavInfo(int32_t samplerate, int32_t channels) {
  return detail::DoubleWavDescription(samplerate, channels);
}

// Picks one channel out of the interleaved samples: frame f of it lies at f * stride + index, so
// channel 1 of 2 reads samples 1, 3, 5. An index outside the channels gives an empty vector.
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
  return ReadSignal(path, SoundRule::wav_in_path);
}

Result<Signal> ReadSignal(const std::string& path, SoundRule rule) {
  // An empty path is refused before any file is tried, in the form of an open that found nothing.
  if (path.empty()) {
    Error error = MakeError(ErrorKind::cannot_open);
    error.error_number = ENOENT;
    return error;
  }
  try {
    // Only SoundRule::content picks the reader that goes by content; any other rule goes by the
    // path.
    Result<detail::SignalBuffer> buffer =
        rule == SoundRule::content ? detail::ReadSignalByContent(path) : detail::ReadSignal(path);
    if (!buffer) return buffer.error();
    Signal signal;
    signal.path = path;
    signal.sound = buffer->sound;
    signal.info = buffer->description;
    // Moved out of the buffer rather than copied, so a long recording is not held in memory twice.
    signal.samples = std::move(buffer->samples);
    signal.warnings = std::move(buffer->warnings);
    return signal;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both empty handlers above fall through to here. The sample count is given as 0 because the
  // read did not get far enough to report one.
  Error error = OutOfMemory(-1, 0);
  error.path = path;
  return error;
}

Result<bool> CheckFinite(const Signal& signal) {
  return detail::CheckProcessable(signal.path, signal.samples, signal.channels(),
                                  signal.info.format);
}

// Takes the samples of one channel, which is why the overload for a Signal passes its frames. The
// row count handed on is 0, as only the length is in question.
Result<bool> CheckLength(std::size_t samples) {
  if (Result<bool> room = detail::CheckOneWindow(static_cast<int64_t>(samples)); !room) return room;
  // Refused here as Decompose refuses it, so that a check before the work
  // names the fault the work would meet.
  return detail::CheckEmdCounts(0, static_cast<int64_t>(samples));
}

Result<bool> CheckLength(const Signal& signal) {
  Result<bool> length = CheckLength(signal.frames());
  if (!length) {
    // The length check knows no file, so the signal's path is put into a copy of its error.
    Error error = length.error();
    error.path = signal.path;
    return error;
  }
  return true;
}

Result<bool> CheckMemory(const Signal& signal, int32_t num_imf) {
  // Clamped before the narrowing: 3,000,000,000 frames would otherwise turn into a negative
  // int32_t and the memory estimate would be meaningless.
  const auto frames = static_cast<int32_t>(
      std::min(signal.frames(), static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  Result<bool> fits = detail::DecompositionFits(num_imf, frames, detail::AvailableMemory());
  if (!fits) {
    Error shortfall = fits.error();
    shortfall.path = signal.path;
    return shortfall;
  }
  return true;
}

// The checks run in a fixed order, samples, length, then memory, and the first fault is the one
// returned. A negative num_imf leaves out the memory check, since the table's size is then
// unknown.
Result<bool> CheckSignal(const Signal& signal, int32_t num_imf) {
  if (Result<bool> finite = CheckFinite(signal); !finite) return finite;
  if (Result<bool> length = CheckLength(signal); !length) return length;
  if (num_imf >= 0) return CheckMemory(signal, num_imf);
  return true;
}

// Defined here and held through a pointer, so the public class need not show the driver's file
// type.
struct OutputFile::Open {
  detail::OutputSoundFile file;
};

OutputFile::OutputFile(std::unique_ptr<Open> open) : open_(std::move(open)) {}
// The moves and the destructor are defaulted here, after Open is complete, because destroying a
// unique_ptr to an incomplete type does not compile.
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

Result<OutputFile> OutputFile::Create(const std::string& path, const StreamInfo& info) {
  Result<detail::OutputSoundFile> file = detail::OutputSoundFile::Create(path, info);
  if (!file) return WriteFault(path, file.error());
  return OutputFile(std::make_unique<Open>(Open{std::move(*file)}));
}

// Needs an object that still owns its file: a move leaves open_ null, and it is dereferenced here
// without a test.
Result<Saturation> OutputFile::Write(std::span<double> interleaved, int64_t tail_frame) {
  if (Result<bool> whole =
          WholeFrames(open_->file.path(), interleaved.size(), open_->file.channels());
      !whole) {
    return whole.error();
  }
  // The first argument is an open file, not a path, so this is not the WriteSignal defined further
  // down.
  const Result<detail::SaturatedSamples> saturated =
      WriteSignal(open_->file, interleaved, tail_frame);
  if (!saturated) return WriteFault(open_->file.path(), saturated.error());
  return Saturation{saturated->total, saturated->in_tail};
}

// Runs the encoding's saturation on a scratch copy and counts the samples it changed; the caller's
// samples stay as they are. Working in chunks of 65536 doubles holds the copy to 512 KiB: 150,000
// samples go as 65536, 65536 and 18928.
int64_t CountSaturated(std::span<const double> samples, const StreamInfo& info) {
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<double> chunk;
  int64_t saturated = 0;
  for (std::size_t done = 0; done < samples.size(); done += kChunk) {
    const std::span<const double> part =
        samples.subspan(done, std::min(kChunk, samples.size() - done));
    // The first chunk is the largest, so later ones reuse its storage without allocating.
    chunk.assign(part.begin(), part.end());
    detail::SaturateForEncoding(info.format, chunk);
    for (std::size_t i = 0; i < part.size(); ++i) {
      // Bit for bit: a NaN is never replaced.
      saturated += std::bit_cast<uint64_t>(chunk[i]) != std::bit_cast<uint64_t>(part[i]);
    }
  }
  return saturated;
}

Result<int64_t> WriteSignal(const std::string& path, std::span<const double> interleaved,
                            const StreamInfo& info) {
  if (Result<bool> whole = WholeFrames(path, interleaved.size(), info.channels); !whole) {
    return whole.error();
  }
  try {
    // Counted before the file is written, so running out of memory for the count leaves whatever
    // is at the path untouched.
    const int64_t saturated = CountSaturated(interleaved, info);
    if (Result<bool> written = detail::WriteSoundFile(path, info, interleaved); !written) {
      return WriteFault(path, written.error());
    }
    return saturated;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  Error error = OutOfMemory(-1, 0);
  error.path = path;
  return error;
}

Result<bool> WriteDump(const std::string& path, std::span<const double> samples) {
  if (Result<bool> dumped = detail::WriteDump(path, samples); !dumped) {
    return WriteFault(path, dumped.error());
  }
  return true;
}

Result<bool> CheckSamples(std::span<const double> interleaved, const StreamInfo& info) {
  // The samples belong to no file yet, hence the empty path.
  return detail::CheckProcessable({}, interleaved, info.channels, info.format);
}

int32_t Decomposition::rows() const { return state_->core.imfs.rows(); }
// Taken from the residue, not the input, so the length holds for a decomposition that kept no
// input. The spans returned by these accessors point into the shared state and last only as long
// as a Decomposition that holds it.
std::size_t Decomposition::samples() const { return state_->core.residue.size(); }
std::span<const double> Decomposition::imfs() const {
  const detail::ImfTable& table = state_->core.imfs;
  // Without rows there is no row 0 to take the address of.
  if (table.rows() == 0) return {};
  // The rows are handed out as one block, one after another: with 3 rows of 1000 samples, row 2
  // starts at value 2000 of 3000.
  return {table.row(0).data(), static_cast<std::size_t>(table.rows()) * samples()};
}
std::span<const double> Decomposition::imf(int32_t row) const {
  if (row < 0 || row >= rows()) return {};
  return state_->core.imfs.row(row);
}
std::span<const double> Decomposition::residue() const { return state_->core.residue; }
std::span<const int32_t> Decomposition::iterations() const { return state_->core.iterations; }
std::span<const double> Decomposition::input() const { return state_->input; }
bool Decomposition::on_file() const { return state_->core.imfs.on_file(); }

Result<Decomposition> Decompose(std::span<const double> signal, int32_t num_imf,
                                const DecomposeOptions& options) {
  // A count refused before the copy, so that it fails as the other form
  // does rather than as the copy's want of memory.
  if (Result<bool> counts = detail::CheckEmdCounts(num_imf, static_cast<int64_t>(signal.size()));
      !counts) {
    return counts.error();
  }
  std::vector<double> copy;
  try {
    copy.assign(signal.begin(), signal.end());
  } catch (const std::bad_alloc&) {
    return OutOfMemory(num_imf, signal.size());
  }
  return Decompose(std::move(copy), num_imf, options);
}

// Takes the signal over: the vector may come back emptied, or with noise added, even when the call
// fails later on.
Result<Decomposition> Decompose(std::vector<double>&& signal, int32_t num_imf,
                                const DecomposeOptions& options) {
  // Kept apart because the signal may be moved away below, while the errors still have to report
  // its length.
  const std::size_t count = signal.size();
  if (Result<bool> counts = detail::CheckEmdCounts(num_imf, static_cast<int64_t>(count)); !counts) {
    return counts.error();
  }
  // One infinite sample makes every value of every row NaN, and one large
  // enough overflows the arithmetic: a lone signal, bound for no file, has
  // only the arithmetic's bound.
  if (Result<bool> processable = detail::CheckProcessable({}, signal, 0, 0); !processable) {
    return processable.error();
  }
  MethodOptions method;
  method.dither = options.dither;
  if (Result<bool> valid = CheckMethodOptions(method); !valid) return valid.error();
  // Under the kernel's usual overcommit a table far beyond the memory is
  // granted and the process killed later; measured now instead, and such a
  // table goes to a scratch file.
  const auto samples = static_cast<int32_t>(count);
  const std::optional<double> available = detail::AvailableMemory();
  if (Result<bool> fits =
          detail::DecompositionFits(num_imf, samples, available, 0.0, options.keep_input);
      !fits) {
    return fits.error();
  }
  detail::ScratchFile scratch;
  // Filled in step by step and returned for every scratch failure, so each reports as a lack of
  // memory with the facts known by then. It stands outside the try block so that the handler can
  // reach it.
  Error scratch_error = OutOfMemory(num_imf, count);
  if (detail::PlaceTable(num_imf, samples, available, options.keep_input) ==
      detail::TablePlace::file) {
    scratch_error.needed = detail::DecompositionBytes(num_imf, samples);
    // Dereferencing here relies on PlaceTable choosing a file only when the available memory is
    // known.
    scratch_error.available = *available;
    scratch_error.folder = detail::ScratchFolder(options.scratch_folder);
    // Bytes of the table at 8 per double: 10 rows of 1,000,000 samples need 80,000,000. Computed
    // in double, where the product cannot overflow an integer.
    const double table = static_cast<double>(num_imf) * static_cast<double>(count) * 8.0;
    const Result<double> room = detail::ScratchRoom(scratch_error.folder);
    if (!room) {
      scratch_error.error_number = room.error().error_number;
      return scratch_error;
    }
    scratch_error.room = *room;
    if (!(table <= *room)) return scratch_error;
    if (const Result<bool> opened = scratch.Open(scratch_error.folder); !opened) {
      scratch_error.error_number = opened.error().error_number;
      return scratch_error;
    }
  }
  try {
    // The noise goes into the signal itself, which is ours: no array more.
    if (options.dither.rms != 0.0) {
      detail::AddDither(signal, options.dither.rms, options.dither.seed, options.channel,
                        options.threads);
    }
    auto state = std::make_shared<Decomposition::State>();
    // Comes after the dither, so the kept input is the signal that was really decomposed, noise
    // included, and matches the rows and residue made from it.
    if (options.keep_input) state->input = std::move(signal);
    detail::DecomposeEvents events;
    if (scratch.is_open()) events.scratch = &scratch;
    events.threads = options.threads;
    events.decomposing = options.started;
    if (options.progress) {
      events.sifting = [&progress = options.progress](int32_t row, int32_t rows, int32_t it) {
        // The progress function can only say stop by its return value; the exception carries that
        // out through the decomposer to the handler below.
        if (!progress(row, rows, it)) throw Cancelled{};
      };
    }
    Result<detail::Decomposition> core =
        options.keep_input ? detail::Decompose(state->input, num_imf, options.events, events)
                           : detail::DecomposeInPlace(signal, num_imf, options.events, events);
    if (!core) return core.error();
    state->core = std::move(*core);
    return Decomposition(std::move(state));
  } catch (const Cancelled&) {
    return MakeError(ErrorKind::cancelled);
  } catch (const Error& scratch_fault) {
    // The scratch file's write or map failed: its errno, with the facts of
    // the memory and the folder gathered above.
    scratch_error.error_number = scratch_fault.error_number;
    return scratch_error;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return OutOfMemory(num_imf, count);
}

namespace {

// Every window's exponents of `rows`; keep_going is asked between batches.
std::vector<double> Estimate(detail::RowSpans rows, int32_t threads,
                             const std::function<bool()>& keep_going) {
  // Asked once before the first batch as well, so a stop already wanted costs no estimate. An
  // empty function means the work is not interrupted.
  if (keep_going && !keep_going()) throw Cancelled{};
  return detail::EstimateExponents(rows, threads, [&keep_going] {
    if (keep_going && !keep_going()) throw Cancelled{};
  });
}

}  // namespace

Result<Choice> Choose(const Decomposition& decomposition, double threshold, int32_t num_imf,
                      const ChooseOptions& options) {
  Decomposition::State& state = *decomposition.state();
  // The rows of the whole decomposition, which can exceed num_imf. CheckRows replaces a negative
  // num_imf by this count, so the code after it sees a real number.
  const int32_t rows = state.core.imfs.rows();
  if (Result<bool> walkable = CheckRows(decomposition, num_imf); !walkable) {
    return walkable.error();
  }
  const auto count = static_cast<int32_t>(decomposition.samples());
  if (Result<bool> valid = CheckRebuildOptions(options); !valid) return valid.error();
  try {
    const detail::RowPrefix prefix = detail::PrefixRows(state.input, state.core, num_imf);
    // Must outlive the walk, because exponents only points into it.
    std::vector<double> fresh;
    std::span<const double> exponents;
    std::size_t stride = 0;
    // Exponents come from one of three places: the walk itself when it stops at each hit, the
    // cache shared by all choices on this decomposition, or a fresh estimate for this prefix
    // alone. In the first case keep_going is asked just once, before the walk.
    if (options.stop_at_hit) {
      if (options.keep_going && !options.keep_going()) throw Cancelled{};
    } else if (prefix.same_rows) {
      // Held through the whole estimate, so a second choice running at the same time waits and
      // then reuses the result. The ready flag is set last: a cancelled or failed estimate leaves
      // it false, and the next choice starts over.
      std::lock_guard<std::mutex> lock(state.exponents_mutex);
      if (!state.exponents_ready) {
        state.exponents =
            Estimate(detail::RowsOf(state.core.imfs), options.threads, options.keep_going);
        state.exponents_ready = true;
      }
      exponents = state.exponents;
      // The cache is laid out by the rows of the whole decomposition, so its stride comes from
      // rows; the fresh estimate below is laid out by num_imf. Mixing them up would read another
      // window's exponents.
      stride = static_cast<std::size_t>(std::max(0, rows - detail::kFirstCandidateRow));
    } else {
      fresh = Estimate(prefix.rows, options.threads, options.keep_going);
      exponents = fresh;
      stride = static_cast<std::size_t>(std::max(0, num_imf - detail::kFirstCandidateRow));
    }

    Choice choice;
    choice.num_imf = num_imf;
    choice.threshold = threshold;
    // The output starts as the residue, or as zeros of the same length, and the walk then works on
    // it in place.
    if (options.keep_residue) {
      choice.output.assign(prefix.residue.begin(), prefix.residue.end());
    } else {
      choice.output.assign(prefix.residue.size(), 0.0);
    }
    choice.windows = detail::WindowCount(count);
    choice.candidates = std::max(0, num_imf - detail::kFirstCandidateRow);
    const auto windows = static_cast<std::size_t>(choice.windows);
    // A walk that stops at hits yields fewer exponents than windows times candidates, in a number
    // not known beforehand, so nothing is reserved for it.
    if (!options.stop_at_hit) {
      choice.exponents.reserve(windows * static_cast<std::size_t>(choice.candidates));
    }
    choice.cut_imf.reserve(windows);
    choice.hit.reserve(windows);

    // Vardel's own walk estimates as it goes, up to each window's hit; the
    // other takes every exponent estimated once for the decomposition.
    detail::WalkEvents events;
    if (options.stop_at_hit) {
      events.threads = options.threads;
    } else {
      events.known_exponents = exponents;
      events.known_stride = stride;
    }
    // Appends without using the window's index, so the entries line up with the windows only if
    // the walk visits them in order.
    events.window = [&](const detail::WindowVisit& visit) {
      choice.exponents.insert(choice.exponents.end(), visit.exponents.begin(),
                              visit.exponents.end());
      // Rows count from 0 and IMFs from 1: cut row 3 is stored as IMF 4.
      choice.cut_imf.push_back(visit.choice.cut_row + 1);
      choice.hit.push_back(visit.choice.hit ? 1 : 0);
      choice.nan_warnings += visit.choice.nan_count;
      if (options.window) {
        WindowReport report;
        report.index = visit.index;
        report.start = visit.start;
        report.samples = visit.count;
        report.cut_imf = visit.choice.cut_row + 1;
        report.hit = visit.choice.hit;
        report.nan_count = visit.choice.nan_count;
        report.exponents = visit.exponents;
        options.window(report);
      }
    };
    const detail::WalkTotals totals =
        detail::WalkWindows(prefix.rows, threshold, choice.output, events);
    choice.hits = totals.hit_count;
    choice.hit_sum = totals.hit_sum;
    // Runs after the walk because it takes the cuts of all windows at once. They are turned back
    // from IMF numbers into rows first, 4 into 3.
    if (options.crossfade > 0) {
      std::vector<int32_t> cut_rows(choice.cut_imf.size());
      std::transform(choice.cut_imf.begin(), choice.cut_imf.end(), cut_rows.begin(),
                     [](int32_t k) { return k - 1; });
      // The residue is passed on only if the output was started from it.
      detail::CrossFade(prefix.rows,
                        options.keep_residue ? prefix.residue : std::span<const double>(), cut_rows,
                        options.crossfade, choice.output);
    }
    return choice;
  } catch (const Cancelled&) {
    return MakeError(ErrorKind::cancelled);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return OutOfMemory(num_imf, static_cast<std::size_t>(count));
}

double Higuchi(std::span<const double> window) {
  detail::hig_estimator estimator;
  // A window longer than an int32_t can count is read only up to that limit.
  const auto n = static_cast<int32_t>(
      std::min(window.size(), static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  return estimator.gen_hig(window.data(), n);
}

Result<double> HurstEmd(const Decomposition& decomposition, int32_t first, int32_t last) {
  return detail::HurstFromVariances(decomposition.state()->core.imfs, first, last);
}

int32_t WindowCount(std::size_t samples) {
  // Clamped for the same reason as the frames in CheckMemory: a plain narrowing could turn a huge
  // count negative.
  return detail::WindowCount(static_cast<int32_t>(
      std::min(samples, static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))));
}

// Measures the time between the first and last zero crossings and divides it by the half-periods
// between them. The row 1, -1, 1, -1 crosses at 0.5, 1.5 and 2.5, giving 2 * 2.0 / 2 = 2 samples,
// or 4000 Hz at a rate of 8000.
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
    // Compared with the last sample that had a sign, not with the neighbour, so zeros in between
    // neither hide a crossing nor add one: 2, 0, -2 crosses once, 2, 0, 2 not at all.
    if (have_last && (v > 0.0) != (row[last] > 0.0)) {
      const double a = row[last];
      // The crossing is placed on the straight line between the two samples: 3 at sample 4 and -1
      // at sample 5 give 4 + 3/4 = 4.75. Their signs differ, so a - v is not zero.
      const double at = static_cast<double>(last) + static_cast<double>(i - last) * (a / (a - v));
      if (period.zero_crossings == 0) first_at = at;
      last_at = at;
      ++period.zero_crossings;
    }
    last = i;
    have_last = true;
  }
  // One crossing spans no half-period and would divide by zero; with fewer than two, samples and
  // hertz keep their initial values. Hertz also stays unset when the rate is not positive and
  // finite.
  if (period.zero_crossings >= 2) {
    period.samples = 2.0 * (last_at - first_at) / static_cast<double>(period.zero_crossings - 1);
    if (samplerate > 0.0 && std::isfinite(samplerate)) period.hertz = samplerate / period.samples;
  }
  return period;
}

}  // namespace vardel
