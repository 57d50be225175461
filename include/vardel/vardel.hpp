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

#include "vardel/error.hpp"
#include "vardel/events.hpp"
#include "vardel/stream_info.hpp"
#include "vardel/windows.hpp"

namespace vardel {

// "0.1.0": the version of the library this program runs with.
const char* Version();

// The window walk's windows: kWindowLength samples, one every kWindowHop
// (vardel/windows.hpp).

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
// container than `format`'s (".flac" for a WAV); a path without one, with
// one no container claims, or with ".wav" (under which Vardel writes any
// sound format: its output takes the input's), passes.
Result<bool> CheckExtension(const std::string& path, int32_t format);

// The one rule for an output's name: the extension its file takes, for an
// input at `input_path` read as sound (`sound`) in `format`, or as text.
// A text input gives ".wav" (a WAV of doubles); a sound input its own
// extension when CheckExtension passes it for the format (".flac", ".wav"
// for any format), else the container's own (".flac" for FLAC content in
// "take" or "take.ogg"). Every name it gives passes CheckExtension.
std::string OutputExtension(const std::string& input_path, bool sound, int32_t format);

// The container libsndfile gives the extension of `path` ("FLAC" for
// "x.flac"); empty for a path without one, or with one no container claims.
std::string ContainerForPath(const std::string& path);

// A signal as read: frames × channels values, channels interleaved.
struct Signal {
  std::string path;  // the file it was read from
  StreamInfo info;
  bool sound = false;  // read as a sound file (else as text, described as a WAV of doubles)
  std::vector<double> samples;
  std::vector<Error> warnings;  // zero_filled: a sound file a little shorter than announced

  int32_t channels() const { return info.channels < 1 ? 1 : info.channels; }
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels()); }
  // One channel's samples, counted from 0.
  std::vector<double> channel(int32_t index) const;
};

// How a sound input is told from a text one.
enum class SoundRule {
  // The Vardel program's: a path holding ".wav" is sound, any other text.
  wav_in_path,
  // Every other program's and the module's: a regular file libsndfile opens
  // by its content is sound, whatever its name (FLAC, Ogg, AIFF, ...), any
  // other a text file of numbers; a pipe or device is sound when its path
  // holds ".wav", as it can be read only once.
  content,
};

// Reads `path` as Vardel does: as a sound file through libsndfile when the
// path holds ".wav", else as a text file of numbers; or by `rule`.
Result<Signal> ReadSignal(const std::string& path);
Result<Signal> ReadSignal(const std::string& path, SoundRule rule);

// Refuses what every program refuses before it decomposes `signal` into
// `num_imf` rows (num_imf < 0: the memory is not measured): an infinite
// sample (infinite_sample: it would make every output sample NaN), fewer
// samples than one window (too_short) or more than the decomposer takes
// (too_long), and a decomposition beyond the memory this process can count
// on (out_of_memory). A NaN sample is taken.
Result<bool> CheckSignal(const Signal& signal, int32_t num_imf);
// Its three checks one by one, for a program that makes them at different
// steps (the Vardel program checks the samples before its dump, the memory
// and the length after it).
Result<bool> CheckFinite(const Signal& signal);
Result<bool> CheckLength(const Signal& signal);
Result<bool> CheckLength(std::size_t samples);  // too_short or too_long, without a path
Result<bool> CheckMemory(const Signal& signal, int32_t num_imf);

// Samples an output's integer encoding could not hold, written at full
// scale: all of them, and those of the frames from a given tail frame on.
struct Saturation {
  int64_t total = 0;
  int64_t in_tail = 0;
};

// An output sound file opened before the work, so that a path or a format
// that cannot be written is known first, and written once at the end. It
// appears at its path only when complete; dropped unwritten, or after a
// failed write, it vanishes and whatever was at the path stays.
class OutputFile {
 public:
  static Result<OutputFile> Create(const std::string& path, const StreamInfo& info);
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  ~OutputFile();

  // Writes every frame in one call (interleaved values of the file's
  // channels) as Vardel does, saturating in `interleaved` itself the
  // samples an integer encoding would wrap; counts those of the frames
  // from `tail_frame` on apart. Once only.
  Result<Saturation> Write(std::span<double> interleaved, int64_t tail_frame = INT64_MAX);

  struct Open;

 private:
  explicit OutputFile(std::unique_ptr<Open> open);
  std::unique_ptr<Open> open_;
};

// Writes interleaved frames under `info` (its format, rate and channels) as
// Vardel writes its output: through a temporary file renamed into place, and
// with samples an integer encoding would wrap saturated at its extreme codes.
// Returns how many samples were saturated.
Result<int64_t> WriteSignal(const std::string& path, std::span<const double> interleaved,
                            const StreamInfo& info);

// Writes one "%lf \n" line per sample, as Vardel writes its dump
// "arquivo.dat" of the input.
Result<bool> WriteDump(const std::string& path, std::span<const double> samples);

// Fails when an interleaved signal cannot be processed and written under
// `info`, as the Vardel program refuses it before its dump: an infinite
// sample (infinite_sample), or one of magnitude above 2^960 (the
// decomposition's arithmetic would overflow), or above 2^64 for an encoding
// of 32-bit floats (the rebuilt signal would not fit) (sample_too_large);
// the facts say how many and where the first is. Decompose makes the same check on its own
// signal.
Result<bool> CheckSamples(std::span<const double> interleaved, const StreamInfo& info);

// How many of `samples` writing under `info` would saturate.
int64_t CountSaturated(std::span<const double> samples, const StreamInfo& info);

// Reports progress as each row starts (iteration 0) and after each of its
// sifting iterations; returning false stops the decomposition, which then
// fails with ErrorKind::cancelled. It may also throw, and the exception
// reaches the caller of Decompose with every array released.
using Progress = std::function<bool(int32_t row, int32_t rows, int32_t iteration)>;

// White Gaussian noise added to a signal before its decomposition: over
// exact digital silence the sifting finds no extrema, and the residue then
// holds the signal there (see docs/method.md). Off (rms 0) by default.
struct Dither {
  double rms = 0.0;  // the noise's standard deviation, in the signal's units; 0: none
  uint64_t seed = 0;
};

struct DecomposeOptions {
  int32_t threads = 0;  // 0: OMP_NUM_THREADS or the OpenMP default; any count, same bits
  Progress progress;
  // The spline's reports as they happen, in order (the Vardel program
  // prints EventLines of each on standard output); dropped when null.
  EventSink events;
  // Once the decomposer is sized (a refused sizing tells nothing), before
  // the decomposition.
  std::function<void()> started;
  // Whether the decomposition keeps the signal (input()). Without it the
  // signal's storage (the second form's vector, or the first form's own
  // copy) becomes the residue's, which the decomposer forms in it row by
  // row: one signal-sized array fewer once the decomposition is made.
  // input() is then empty, and what needs the input fails
  // (invalid_argument): a choice, rebuild or exponents of fewer rows than
  // rows(), and Removed. The rows and the residue are the same bits.
  bool keep_input = true;
  // Where the table's rows go when the decomposition with them would not
  // fit in the memory the process can count on: an unnamed scratch file in
  // the folder VARDEL_SCRATCH names, else in this one (a program gives its
  // output's folder), else in the system's temporary folder (TMPDIR, or
  // /tmp). The rows are the same bits.
  std::string scratch_folder;
  // Noise added to the signal before it is decomposed (input() then holds
  // the signal with its noise): sample i gets rms * DitherNoise value i of
  // channel `channel`'s stream of the seed. Any thread count, same bits.
  Dither dither;
  int32_t channel = 0;  // from 0: the stream of the seed, as Process gives channel c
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
  std::span<const double> input() const;        // empty unless DecomposeOptions::keep_input
  // Whether the rows are in a scratch file, mapped read-only, instead of
  // memory (see DecomposeOptions::scratch_folder).
  bool on_file() const;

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
// walk. Fails on a negative num_imf (invalid_argument), a signal longer
// than the decomposer takes (too_long), an infinite sample
// (infinite_sample) or one above 2^960 (sample_too_large; see
// CheckSamples), or a decomposition beyond memory even with its table in
// a scratch file, or with that file beyond its folder's free space or
// failing (out_of_memory).
// The decomposition keeps a copy of the signal (choosing fewer rows needs
// it); the second form takes the caller's vector over instead, and with
// DecomposeOptions::keep_input false either form keeps none.
Result<Decomposition> Decompose(std::span<const double> signal, int32_t num_imf,
                                const DecomposeOptions& options = {});
Result<Decomposition> Decompose(std::vector<double>&& signal, int32_t num_imf,
                                const DecomposeOptions& options = {});

// One window of the walk, as it is handed on in window order.
struct WindowReport {
  int32_t index = 0;      // 0 for the window at sample 0
  int32_t start = 0;      // its first sample; it holds kWindowLength
  int32_t samples = 0;    // in the signal
  int32_t cut_imf = 0;    // the IMF number (row + 1) cut there
  bool hit = false;       // an exponent exceeded the threshold
  int32_t nan_count = 0;  // NaN exponents met before the choice (each warned about)
  // IMFs 4 .. num_imf's exponents, NaN kept; empty with stop_at_hit.
  std::span<const double> exponents;
};

struct ChooseOptions {
  int32_t threads = 0;  // as for DecomposeOptions
  // Called after each batch of windows; returning false stops the choice
  // (ErrorKind::cancelled).
  std::function<bool()> keep_going;
  // Each window, in window order, once its choice is made.
  std::function<void(const WindowReport&)> window;
  // Each window's estimates stop at its first candidate above the
  // threshold, as the Vardel program's walk does: nothing is kept for the
  // next choices and Choice::exponents stays empty. The output and the
  // choices are the same bits either way.
  bool stop_at_hit = false;
  // At each window edge where the cut IMF changes, the IMFs on which the two
  // choices differ fade from the old choice to the new over this many samples
  // centred on the edge (0 to 1024; 0: they switch at the edge, as the Vardel
  // program does). Sample j of the fade (from 0) weighs the new choice by
  // (2j + 1) / (2 crossfade).
  int32_t crossfade = 0;
  // False: the residue goes with the cut IMFs, so that a drift slower than
  // the last IMF is taken out too; the output is then the sum of the kept
  // IMFs alone.
  bool keep_residue = true;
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
// choices. Fails on a num_imf above the rows (invalid_argument) or a signal
// shorter than one window, 2048 samples (too_short).
Result<Choice> Choose(const Decomposition& decomposition, double threshold, int32_t num_imf = -1,
                      const ChooseOptions& options = {});

// ------------------------------------------------------------ options that change the result

// The three options a front-end offers beyond the Vardel program's
// arguments, each off by default; off, every result is bit for bit what
// the Vardel program writes.
struct MethodOptions {
  Dither dither;             // DecomposeOptions::dither
  int32_t crossfade = 0;     // ChooseOptions::crossfade
  bool keep_residue = true;  // ChooseOptions::keep_residue
  bool off() const { return dither.rms == 0.0 && crossfade == 0 && keep_residue; }
};

// The longest cross-fade: one hop, so that the fades of two edges never meet.
inline constexpr int32_t kMaxCrossfade = kWindowHop;

// Fails (invalid_argument, naming the option) on a dither rms that is
// negative or not finite, or a cross-fade outside 0 .. kMaxCrossfade: the
// one rule of every front-end, which Decompose, Choose and Rebuild apply too.
Result<bool> CheckMethodOptions(const MethodOptions& options);

// The options as output names carry them, empty when they are off:
// "_d" RMS "s" SEED with a dither, "_x" N with a cross-fade, "_nores"
// without the residue ("_d0.001s7_x256_nores"), RMS as ThresholdText shows it.
std::string MethodOptionsTag(const MethodOptions& options);

// The options in words, as summaries and figure titles show them: "none",
// or "dither 0.001 rms, seed 7; cross-fade 256 samples; residue dropped".
std::string MethodOptionsText(const MethodOptions& options);

// The dither's standard normal values for samples first .. first + count - 1
// of stream `channel` under `seed`, as DecomposeOptions::dither adds them
// (times the rms). Value i is Marsaglia's polar method on SplitMix64 words
// counted from (seed, channel, i) alone, its logarithm the library's own,
// so that every step is integer arithmetic, + - * / or a square root and
// the bits are the same on any machine and thread count (docs/method.md,
// "Options that change the result").
std::vector<double> DitherNoise(std::size_t count, uint64_t seed, int32_t channel = 0,
                                std::size_t first = 0, int32_t threads = 0);

// Exact digital silence: over a long run of samples that are exactly zero
// the sifting finds no extrema and the residue holds the signal, which a cut
// exposes (docs/method.md). A channel is warned about when at least
// kSilencePercent of its samples lie in runs of kSilenceRun or more exact
// zeros (+0 or -0).
inline constexpr int64_t kSilenceRun = 1024;
inline constexpr int64_t kSilencePercent = 5;
struct Silence {
  int32_t channel = 0;  // from 1
  int64_t samples = 0;  // of the channel
  int64_t silent = 0;   // in runs of kSilenceRun or more exact zeros
  int64_t runs = 0;     // such runs
  int64_t longest = 0;  // the longest run of exact zeros, any length
  bool warn = false;    // silent >= kSilencePercent % of samples, and silent > 0
  double percent() const {
    return samples == 0 ? 0.0 : 100.0 * static_cast<double>(silent) / static_cast<double>(samples);
  }
};
// One per channel of an interleaved signal of `channels` channels.
std::vector<Silence> ExactSilence(std::span<const double> interleaved, int32_t channels = 1);

// ------------------------------------------------------------ a grid

// A threshold as file names and summaries show it: the shortest text that
// reads back as the same double ("0.5", "1e-05", "inf", "-0", "nan").
std::string ThresholdText(double threshold);

// The first-IMF average as the Vardel program prints it: the stream's
// default format, six significant digits ("4.5", "4.33333", "nan", "-nan").
std::string AverageText(double average);

// The one rule by which vardel-sweep and vardel-batch read --num-imf and
// --threshold: comma-separated items, each taken whole. A number of IMFs is
// decimal digits alone, 0 to 2147483647; a threshold is what strtod reads
// in the C locale, without leading white space (0.5, -0, 1e309 as inf,
// 0x1p-1, inf, nan). A value given twice counts once: a number of IMFs by
// its value, a threshold by its file name (NaN and -NaN are one, -0 and 0
// two). bad_grid_value names the first item refused.
Result<std::vector<int32_t>> ParseNumImfList(const std::string& text);
Result<std::vector<double>> ParseThresholdList(const std::string& text);

// The file a combination is written to: "kK_tT" and OutputExtension's:
// k8_t0.5.wav, k6_t1e-05.flac. The first form knows the input by its path
// alone (sound when it holds ".wav", in the container its extension names);
// the second by the signal read, as vardel-sweep and the library's Sweep
// name their files. With options that are not off, their MethodOptionsTag
// follows "kK_tT" (k8_t0.5_d0.001s7.wav), so that two runs with other
// options never share a file.
std::string GridFileName(int32_t num_imf, double threshold, const std::string& input_path,
                         const MethodOptions& options = {});
std::string GridFileName(int32_t num_imf, double threshold, const Signal& input,
                         const MethodOptions& options = {});

struct GridPoint {
  int32_t num_imf = 0;
  double threshold = 0.0;
};

// Every combination, num_imf after num_imf, each threshold in turn.
std::vector<GridPoint> Grid(std::span<const int32_t> num_imfs, std::span<const double> thresholds);

// One combination on one channel, as a summary shows it.
struct SweepRow {
  int32_t num_imf = 0;
  double threshold = 0.0;
  int32_t channel = 0;  // from 1
  int64_t samples = 0;
  int32_t windows = 0;
  int32_t hits = 0;
  double average_cut_imf = 0.0;  // AverageText shows it as Vardel prints it
  int64_t saturated = 0;         // samples the output's encoding saturates
  int64_t iterations = 0;        // sifting iterations of the rows used
  double seconds = 0.0;          // the channel's decomposition and this choice, wall clock
  std::string file;              // GridFileName
};

// One combination's output, complete: every channel rebuilt, interleaved.
struct GridOutput {
  GridPoint point;
  std::string file;
  std::span<const double> interleaved;
  const StreamInfo* info = nullptr;
  std::span<const SweepRow> rows;  // one per channel
};

struct SweepOptions {
  int32_t threads = 0;  // as for DecomposeOptions
  // Asked between the steps (and by the decompositions, from several
  // threads at once); false stops the sweep (cancelled).
  std::function<bool()> keep_going;
  // Writes one combination's output; called in the order of the points,
  // as soon as each is chosen on every channel, so that no more than one
  // rebuilt signal is held. An error stops the sweep and is its result.
  std::function<Result<bool>(const GridOutput&)> write;
  // The decompositions' events (see DecomposeOptions::events).
  std::function<void(const DecomposeEvent&)> events;
  // See DecomposeOptions::scratch_folder.
  std::string scratch_folder;
  // Every point's dither, cross-fade and residue; the file names carry them
  // (GridFileName).
  MethodOptions method;
};

// CheckSignal for a sweep whose largest num_imf is `most_num_imf`: the
// memory counted is every channel's decomposition, which a sweep holds for
// the whole grid, and one point's output beside them.
Result<bool> CheckSweep(const Signal& signal, int32_t most_num_imf);

// The outputs of one input at every point: checks `signal` as CheckSweep
// does for the largest num_imf, decomposes each channel once into it,
// chooses every point on every channel and hands each point's output to
// `write`. The channels run side by side on shares of options.threads, as
// Process runs them (the events still come channel after channel). Returns
// every row, point after point, channel after channel.
Result<std::vector<SweepRow>> Sweep(const Signal& signal, std::span<const GridPoint> points,
                                    const SweepOptions& options);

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
// the samples are its output, bit for bit (options.crossfade and
// options.keep_residue as for Choose, its other fields unused). Fails on a
// count other than the windows', a value outside 0 .. num_imf + 1, or as
// Choose does.
Result<std::vector<double>> Rebuild(const Decomposition& decomposition,
                                    std::span<const int32_t> cut_imf, int32_t num_imf = -1,
                                    const ChooseOptions& options = {});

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
// threshold, the channels side by side on shares of options.threads, as
// many at a time as the memory holds (one after another when
// options.window is given, so that its windows come channel after
// channel; options.keep_going may be asked from several threads at once).
// The first channel in channel order that fails gives the error, on any
// thread count. Refused as Decompose and Choose refuse a channel, each
// fault of the same kind: a negative num_imf (invalid_argument), a signal
// longer than the decomposer takes (too_long), an infinite sample or one
// above 2^960, a signal shorter than one window (too_short), and a
// decomposition beyond memory (out_of_memory).
struct Processed {
  std::vector<double> output;                 // interleaved as the input: what Vardel writes
  std::vector<Decomposition> decompositions;  // one per channel
  std::vector<Choice> choices;                // one per channel, each with its own output
};
// With a dither, channel c is decomposed with DecomposeOptions::channel c, so
// that the channels run side by side give the bits of one after another.
// A program adds its own steps to each channel with the forms of Process
// in vardel/channels.hpp (ChannelSteps).
Result<Processed> Process(std::span<const double> interleaved, int32_t channels, int32_t num_imf,
                          double threshold, const ChooseOptions& options = {},
                          const Dither& dither = {});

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

// The channels side by side, the memory they fit in, and what programs need.
#include "vardel/channels.hpp"  // IWYU pragma: export
#include "vardel/memory.hpp"    // IWYU pragma: export
#include "vardel/programs.hpp"  // IWYU pragma: export

// The spectra and the tables of the programs, in headers of their own.
#include "vardel/csv.hpp"
#include "vardel/frequency_levels.hpp"

// The output folder and the listening pages' fixed parts.
#include "vardel/output_folder.hpp"  // IWYU pragma: export
#include "vardel/pages.hpp"          // IWYU pragma: export
