// Moving signals between files and memory: the input (a sound file read
// through libsndfile, or a text file of numbers), the "arquivo.dat" dump and
// the output sound file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_safety/pending_file.hpp"
#include "vardel/error.hpp"
#include "vardel/stream_info.hpp"

namespace vardel::detail {

inline constexpr const char* kDumpFileName = "arquivo.dat";
// What a text input, which carries no rate of its own, is written at.
inline constexpr int32_t kTextSampleRate = 44100;

// A path holding ".wav" anywhere (case-sensitive) is read as sound, any
// other as text. The file's contents then decide the sound format.
bool IsSoundPath(std::string_view path);

// A WAV of 64-bit floats: every double reaches the file unchanged; the
// extensible WAV (WAVE_FORMAT_EXTENSIBLE) for more than two channels.
vardel::StreamInfo DoubleWavDescription(int32_t samplerate, int32_t channels, int64_t frames = 0);

// An input as read: all frames × channels values in file order (channels
// interleaved), missing ones 0.0, and the description the output takes.
struct SignalBuffer {
  vardel::StreamInfo description;  // a text input's is a mono DoubleWavDescription
  bool sound = false;              // read as a sound file
  std::vector<double> samples;
  std::vector<vardel::Error> warnings;  // zero_filled
};

// Reads `input_file` as Vardel does and closes it. On failure nothing is
// printed; the error says why: cannot_open for an input that cannot be
// opened or read; not_a_number for a text token "%lf" cannot read;
// file_changed for a text file that changed while it was read;
// too_many_values or too_many_frames past 2,147,483,647 values (or what
// the memory holds, for a stream of unknown length); file_cut_short for a
// sound file that delivers far fewer frames than it announces. A text
// input is read in one pass, so a pipe will do. A sound file is read until
// the library reports its end (a FLAC of unknown length included), its
// buffer growing with what arrives; a small shortfall (at most a second of
// audio or 1 % of the announced length, whichever is more, and no more
// than was delivered) is read as 0.0, with a zero_filled warning.
vardel::Result<SignalBuffer> ReadSignal(const std::string& input_file);
// The same, a regular file taken as sound whenever libsndfile opens it by
// its content (through its descriptor: no name decides), else read as text;
// a pipe or device by its path as above. A text input that starts like a
// sound file libsndfile refused says libsndfile's reason.
vardel::Result<SignalBuffer> ReadSignalByContent(const std::string& input_file);

// channels[c][f] = interleaved[f * channel_count + c], and back.
std::vector<std::vector<double>> SplitChannels(std::span<const double> interleaved,
                                               int32_t channel_count);
std::vector<double> InterleaveChannels(const std::vector<std::vector<double>>& channels);

// Writes one "%lf \n" line per sample to an unnamed file beside `path` and
// then puts it at `path`, replacing what is there (a symbolic link is
// replaced, not followed), so that `path` holds either this dump complete
// or what it held before. Fails (cannot_write, with the reason) when the
// file cannot be created or fully written, or `path` is a folder or a
// device (a symbolic link to one is replaced like any other).
vardel::Result<bool> WriteDump(const std::filesystem::path& path, std::span<const double> samples);

// Whether `input_file` is the file "arquivo.dat" of the working directory
// (the same device and inode, links followed), which the dump would replace.
bool IsTheDump(const std::string& input_file);

// Whether every sample can be processed and written under `format` (0: no
// file); else why not: infinite_sample (how many are infinite and
// where the first is), or, when none is, sample_too_large (how many lie
// beyond LargestProcessableSample, and where the first is). Samples count
// from 0, channels from 1; channel_count 0 names no channel, for a lone
// signal. The one check of every program and of the library.
vardel::Result<bool> CheckProcessable(const std::string& input_file,
                                      std::span<const double> interleaved, int32_t channel_count,
                                      int32_t format);

// Fills `chunk` with the interleaved values of the frames from `first` on.
using FrameSource = std::function<void(int64_t first, std::span<double> chunk)>;

// How many samples a write saturated: all of them, and those of the frames
// from the caller's `tail_frame` on.
struct SaturatedSamples {
  int64_t total = 0;
  int64_t in_tail = 0;
};

inline constexpr int64_t kNoTail = INT64_MAX;

// A sound file that appears at its path only once it is complete. Create
// opens an unnamed file in the path's folder (a PendingFile), so an
// unusable folder or format is known before any work; WriteSignal fills and
// closes it and puts it at the path. A file never written, or whose writing
// failed, vanishes, even after SIGKILL, and whatever was at the path stays
// as it was.
class OutputSoundFile {
 public:
  static vardel::Result<OutputSoundFile> Create(const std::string& path,
                                                const vardel::StreamInfo& description);
  // A sound file written into `file`, which the caller owns and puts in
  // place (several files of a run together); `name` is what messages call
  // it. The writes close it but do not commit it.
  static vardel::Result<OutputSoundFile> Into(const PendingFile& file, const std::string& name,
                                              const vardel::StreamInfo& description);
  OutputSoundFile(OutputSoundFile&&) noexcept;
  OutputSoundFile& operator=(OutputSoundFile&&) noexcept;
  ~OutputSoundFile();

  const std::string& path() const;
  int32_t channels() const;

 private:
  struct Open;
  explicit OutputSoundFile(std::unique_ptr<Open> open);
  std::unique_ptr<Open> open_;
  friend vardel::Result<SaturatedSamples> WriteSignal(OutputSoundFile& output,
                                                      std::span<double> interleaved,
                                                      int64_t tail_frame);
  friend vardel::Result<bool> WriteSignalInChunks(OutputSoundFile& output, int64_t frames,
                                                  const FrameSource& fill);
};

// Writes all frames (interleaved values of the file's channel count) in one
// call under libsndfile's default conversion, then closes the file and puts
// it at its path. Samples that an integer encoding would wrap are first
// saturated at its extreme codes in `interleaved` itself, which the caller
// does not use again. One call, because a lossy encoder's result (Vorbis,
// Opus) depends on how the samples are handed to it. Only once per file.
// Fails (cannot_write, with libsndfile's or the system's reason) when any
// of it fails.
vardel::Result<SaturatedSamples> WriteSignal(OutputSoundFile& output, std::span<double> interleaved,
                                             int64_t tail_frame = kNoTail);

// WriteSignal of `frames` frames made a chunk at a time by `fill`, so that
// no interleaved copy of the whole signal is needed; for encodings whose
// bytes do not depend on how the samples are handed over (PCM, float), as
// vardel-inspect's IMF file. Fails, with the reason, when any of it fails.
vardel::Result<bool> WriteSignalInChunks(OutputSoundFile& output, int64_t frames,
                                         const FrameSource& fill);

// Create and WriteSignal in one, on a copy of `interleaved`.
vardel::Result<bool> WriteSoundFile(const std::string& path, const vardel::StreamInfo& description,
                                    std::span<const double> interleaved);

}  // namespace vardel::detail
