// Vardel as a library: read and write signals as the Vardel program does,
// decompose a signal once into IMFs, then choose (num_IMF, Hurst_threshold)
// as many times as wanted, each choice bit for bit what a run of Vardel with
// those arguments gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vardel {

// "0.1.0": the version of the library this program runs with.
const char* Version();

// The window walk's windows: kWindowLength samples, one every kWindowHop.
inline constexpr int32_t kWindowLength = 2048;
inline constexpr int32_t kWindowHop = 1024;

enum class ErrorKind {
  invalid_argument,  // a count, a length or a range the call cannot take
  out_of_memory,     // the IMF table or another signal-sized array could not be had
  file,              // a file could not be read or written
  cancelled,         // the caller's progress function asked to stop
};

// Why a call failed, with the message the Vardel program would print for it
// (without the leading "Vardel: ").
struct Error {
  ErrorKind kind = ErrorKind::invalid_argument;
  std::string message;
  std::string path;  // the file at fault, for ErrorKind::file
};

// A value or the Error that stopped it. Nothing in this library throws or
// aborts on bad input; check ok() before value().
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// libsndfile's SF_INFO, field for field: what a sound file was read with and
// what an output written "as the input" takes.
struct StreamInfo {
  int64_t frames = 0;
  int32_t samplerate = 0;
  int32_t channels = 0;
  int32_t format = 0;  // container and encoding bits as libsndfile numbers them
  int32_t sections = 0;
  int32_t seekable = 0;
};

// A WAV of 64-bit floats, which keeps every double as it is: what a text
// input is written as (at 44100 Hz, one channel); the extensible WAV for
// more than two channels.
StreamInfo DoubleWavInfo(int32_t samplerate = 44100, int32_t channels = 1);

// A format number's container and encoding by name: libsndfile's own names
// of its constants without "SF_FORMAT_" ("WAV", "PCM_16"), and its
// descriptions of them ("WAV (Microsoft)", "Signed 16 bit PCM"). Empty
// names for bits libsndfile does not know.
struct FormatNames {
  std::string container;
  std::string encoding;
  std::string container_description;
  std::string encoding_description;
};
FormatNames NamesOf(int32_t format);

// The format number of a container and an encoding named as NamesOf names
// them (in any case). Without an encoding, the first of DOUBLE, FLOAT,
// PCM_24, PCM_16, VORBIS and MPEG_LAYER_III the container can be written
// in. Fails on an unknown name or a pair libsndfile cannot write at
// `samplerate` with `channels`.
Result<int32_t> FormatOf(const std::string& container, const std::string& encoding = {},
                         int32_t samplerate = 44100, int32_t channels = 1);

// Fails when the extension of `path` is one libsndfile gives another
// container than `format`'s (".flac" for a WAV); a path without one, or
// with one no container claims, passes.
Result<bool> CheckExtension(const std::string& path, int32_t format);

// The container libsndfile gives the extension of `path` ("FLAC" for
// "x.flac"); empty for a path without one, or with one no container claims.
std::string ContainerForPath(const std::string& path);

// A signal as read: frames × channels values, channels interleaved.
struct Signal {
  StreamInfo info;
  std::vector<double> samples;
  std::vector<std::string> warnings;  // e.g. a sound file shorter than announced

  int32_t channels() const { return info.channels < 1 ? 1 : info.channels; }
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels()); }
  // One channel's samples, counted from 0.
  std::vector<double> channel(int32_t index) const;
};

// Reads `path` as Vardel does: as a sound file through libsndfile when the
// path holds ".wav", else as a text file of numbers.
Result<Signal> ReadSignal(const std::string& path);

// Writes interleaved frames under `info` (its format, rate and channels) as
// Vardel writes its output: through a temporary file renamed into place, and
// with samples an integer encoding would wrap saturated at its extreme codes.
// Returns how many samples were saturated.
Result<int64_t> WriteSignal(const std::string& path, std::span<const double> interleaved,
                            const StreamInfo& info);

// Writes one "%lf \n" line per sample, as Vardel writes its dump
// "arquivo.dat" of the input.
Result<bool> WriteDump(const std::string& path, std::span<const double> samples);

// Fails (ErrorKind::invalid_argument) when an interleaved signal cannot be
// processed and written under `info`, as the Vardel program refuses it
// before its dump: an infinite sample, or one of magnitude above 2^960 (the
// decomposition's arithmetic would overflow), or above 2^64 for an encoding
// of 32-bit floats (the rebuilt signal would not fit); the message says how
// many and where the first is. Decompose makes the same check on its own
// signal.
Result<bool> CheckSamples(std::span<const double> interleaved, const StreamInfo& info);

// How many of `samples` writing under `info` would saturate.
int64_t CountSaturated(std::span<const double> samples, const StreamInfo& info);

// Reports progress as each row starts (iteration 0) and after each of its
// sifting iterations; returning false stops the decomposition, which then
// fails with ErrorKind::cancelled. It may also throw, and the exception
// reaches the caller of Decompose with every array released.
using Progress = std::function<bool(int32_t row, int32_t rows, int32_t iteration)>;

struct DecomposeOptions {
  int32_t threads = 0;  // 0: OMP_NUM_THREADS or the OpenMP default; any count, same bits
  Progress progress;
  // Where the spline's diagnostic lines go (the program prints them on
  // standard output); dropped when null.
  std::function<void(const std::string& line)> diagnostics;
};

// A signal decomposed into IMF rows by the sifting decomposer, with the
// input it came from. Copies share the same arrays, which are never changed.
class Decomposition {
 public:
  int32_t rows() const;
  std::size_t samples() const;
  // Row after row, rows() × samples() values; row 0 the first (fastest) IMF.
  std::span<const double> imfs() const;
  std::span<const double> imf(int32_t row) const;
  std::span<const double> residue() const;      // the input minus every row, in row order
  std::span<const int32_t> iterations() const;  // sifting iterations per row, 0: not sifted
  std::span<const double> input() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  // Only Decompose and AssembleDecomposition make one, always over a whole
  // state: no accessor ever meets a null one.
  explicit Decomposition(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Result<Decomposition> Decompose(std::vector<double>&& signal, int32_t num_imf,
                                         const DecomposeOptions& options);
  friend Result<Decomposition> AssembleDecomposition(std::vector<double> input,
                                                     std::vector<double> imfs,
                                                     std::vector<double> residue,
                                                     std::vector<int32_t> iterations);

  std::shared_ptr<State> state_;
};

// Decomposes `signal` into `num_imf` rows, as Vardel does before its window
// walk. Fails on a negative num_imf, a signal longer than the decomposer
// takes, an infinite sample or one above 2^960 (see CheckSamples), or a
// table beyond memory.
// The decomposition keeps a copy of the signal (choosing fewer rows needs
// it); the second form takes the caller's vector over instead.
Result<Decomposition> Decompose(std::span<const double> signal, int32_t num_imf,
                                const DecomposeOptions& options = {});
Result<Decomposition> Decompose(std::vector<double>&& signal, int32_t num_imf,
                                const DecomposeOptions& options = {});

struct ChooseOptions {
  int32_t threads = 0;  // as for DecomposeOptions
  // Called after each batch of windows; returning false stops the choice
  // (ErrorKind::cancelled).
  std::function<bool()> keep_going;
};

// The rebuilt signal and everything Vardel decides on the way.
struct Choice {
  int32_t num_imf = 0;
  double threshold = 0.0;
  std::vector<double> output;  // the rebuilt signal, one value per input sample
  int32_t windows = 0;
  // max(0, num_imf - 3) candidates: IMFs 4 .. num_imf; Hurst exponents of
  // every window, windows × candidates, NaN kept (as vardel-inspect lists them).
  int32_t candidates = 0;
  std::vector<double> exponents;
  std::vector<int32_t> cut_imf;  // per window: the IMF number (row + 1) cut there
  std::vector<uint8_t> hit;      // per window: 1 when an exponent exceeded the threshold
  int32_t hits = 0;
  double hit_sum = 0.0;
  int32_t nan_warnings = 0;  // exponents Vardel warns about ("ocorrencia de nan")
  // hit_sum / hits: what Vardel prints as "Valor medio da primeira IMF
  // extraida"; NaN when no window found a hit.
  double average_cut_imf() const { return hit_sum / static_cast<double>(hits); }
};

// The window walk on the first `num_imf` rows of `decomposition` (all of
// them when num_imf < 0). A decomposition into K rows serves every
// num_imf <= K: the result is what Vardel gives when run with num_imf.
// The exponents are estimated once per decomposition and kept for the next
// choices. Fails on a num_imf above the rows or a signal shorter than one
// window (2048 samples).
Result<Choice> Choose(const Decomposition& decomposition, double threshold, int32_t num_imf = -1,
                      const ChooseOptions& options = {});

// The first sample of each of `windows` windows: 0, 1024, 2048, ...
std::vector<int64_t> WindowStarts(int32_t windows);

// Every window's Hurst exponent of every one of the first `num_imf` rows
// (all of them when num_imf < 0), windows × num_imf values, window after
// window: column k - 1 holds IMF k's, and those of IMFs 4 .. num_imf are the
// walk's own (Choice::exponents). Fails as Choose does.
Result<std::vector<double>> WindowExponents(const Decomposition& decomposition,
                                            int32_t num_imf = -1,
                                            const ChooseOptions& options = {});

// The walk's rebuild with cut IMFs chosen by the caller, one per window as
// Choice::cut_imf reports them, on the first `num_imf` rows (all when < 0):
// each window's first 1024 samples, and the last window's tail to the end,
// keep the IMFs before its cut IMF and lose that one and the slower ones.
// A value of num_imf + 1 keeps every IMF there; 0, as the walk reports it
// for a decomposition without rows, keeps none. With a Choice's own cut_imf
// the samples are its output, bit for bit. Fails on a count other than the
// windows', a value outside 0 .. num_imf + 1, or as Choose does.
Result<std::vector<double>> Rebuild(const Decomposition& decomposition,
                                    std::span<const int32_t> cut_imf, int32_t num_imf = -1);

// What a rebuild took out of the decomposed signal: input minus `output`,
// sample by sample. Fails on an output of another length.
Result<std::vector<double>> Removed(const Decomposition& decomposition,
                                    std::span<const double> output);

// A decomposition from its arrays as another one gave them (imfs row after
// row), for one written out and read back; the exponents are estimated
// again when needed. Fails when the sizes do not fit together.
Result<Decomposition> AssembleDecomposition(std::vector<double> input, std::vector<double> imfs,
                                            std::vector<double> residue,
                                            std::vector<int32_t> iterations);

// The whole job on an interleaved signal of `channels` channels, as Vardel
// runs it: each channel decomposed into num_imf rows and walked with
// threshold. Refused, as Vardel refuses the file, when a sample is infinite
// or the signal is shorter than one window.
struct Processed {
  std::vector<double> output;                 // interleaved as the input: what Vardel writes
  std::vector<Decomposition> decompositions;  // one per channel
  std::vector<Choice> choices;                // one per channel, each with its own output
};
Result<Processed> Process(std::span<const double> interleaved, int32_t channels, int32_t num_imf,
                          double threshold, const ChooseOptions& options = {});

// Higuchi's log-log slope of one window (the program adds 2 to it for the
// Hurst exponent); NaN for fewer than 30 samples or a non-finite sample.
double Higuchi(std::span<const double> window);

// The Hurst exponent from the variances of IMF numbers first .. last
// (counted from 1), 0.5 × slope + 1; fails unless 1 <= first <= last <= rows.
Result<double> HurstEmd(const Decomposition& decomposition, int32_t first, int32_t last);

// The windows a signal of `samples` samples is walked in (2048, hop 1024).
int32_t WindowCount(std::size_t samples);

// How fast one row oscillates, from its zero crossings.
struct MeanPeriod {
  int64_t zero_crossings = 0;  // sign changes, zeros between them passed over
  // Twice the span from the first crossing to the last, over the crossings
  // less one, in samples (each crossing placed by linear interpolation
  // between the samples around it); NaN with fewer than two crossings.
  double samples = std::numeric_limits<double>::quiet_NaN();
  // samplerate / samples; NaN without a sample rate (0) or a period.
  double hertz = std::numeric_limits<double>::quiet_NaN();
};

// The mean period of `row` (an IMF, or any signal): what vardel-inspect
// labels its IMF axis with. NaN and zero samples are passed over.
MeanPeriod MeanPeriodOf(std::span<const double> row, double samplerate = 0.0);

}  // namespace vardel
