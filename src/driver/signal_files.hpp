// Moving signals between files and memory: the input (a sound file read
// through libsndfile, or a text file of numbers), the "arquivo.dat" dump and
// the output sound file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// libsndfile's SF_INFO, field for field, so that no header outside the
// driver's sources needs sndfile.h. `format` holds the container and
// encoding bits as libsndfile defines them.
struct StreamDescription {
  int64_t frames = 0;
  int32_t samplerate = 0;
  int32_t channels = 0;
  int32_t format = 0;
  int32_t sections = 0;
  int32_t seekable = 0;
};

inline constexpr const char* kDumpFileName = "arquivo.dat";
// What a text input, which carries no rate of its own, is written at.
inline constexpr int32_t kTextSampleRate = 44100;

// A path holding ".wav" anywhere (case-sensitive) is read as sound, any
// other as text. The file's contents then decide the sound format.
bool IsSoundPath(std::string_view path);

// A WAV of 64-bit floats: every double reaches the file unchanged.
StreamDescription DoubleWavDescription(int32_t samplerate, int32_t channels, int64_t frames = 0);

// An input as read: all frames × channels values in file order (channels
// interleaved), missing ones 0.0, and the description the output takes.
struct SignalBuffer {
  StreamDescription description;  // a text input's is a mono DoubleWavDescription
  std::vector<double> samples;
};

// Reads `input_file` as Vardel does and closes it. On failure the reason has
// been printed and nothing is returned: an input that cannot be opened or
// read gives "Not able to open input file <path>." on `out`; a text token
// "%lf" cannot read, or more than 2,147,483,647 values, one line on `err`.
// A sound file that delivers fewer values than it announces is read with
// the rest 0.0 and a warning on `err`.
std::optional<SignalBuffer> ReadSignal(const std::string& input_file, std::ostream& out,
                                       std::ostream& err);

// channels[c][f] = interleaved[f * channel_count + c], and back.
std::vector<std::vector<double>> SplitChannels(std::span<const double> interleaved,
                                               int32_t channel_count);
std::vector<double> InterleaveChannels(const std::vector<std::vector<double>>& channels);

// Creates or empties `path` and writes one "%lf \n" line per sample. False,
// with the reason in `error`, when the file cannot be created or fully
// written.
bool WriteDump(const std::filesystem::path& path, std::span<const double> samples,
               std::string& error);

// How many samples a write saturated: all of them, and those of the frames
// from the caller's `tail_frame` on.
struct SaturatedSamples {
  int64_t total = 0;
  int64_t in_tail = 0;
};

inline constexpr int64_t kNoTail = INT64_MAX;

// A sound file that appears at its path only once it is complete. Create
// opens a temporary file beside the path, so an unusable folder or format
// is known before any work; WriteSignal fills, closes and renames it over
// the path. A file never written, or whose writing failed, is removed, and
// whatever was at the path stays as it was.
class OutputSoundFile {
 public:
  static std::optional<OutputSoundFile> Create(const std::string& path,
                                               const StreamDescription& description,
                                               std::string& error);
  OutputSoundFile(OutputSoundFile&&) noexcept;
  OutputSoundFile& operator=(OutputSoundFile&&) noexcept;
  ~OutputSoundFile();

  const std::string& path() const;

 private:
  struct Open;
  explicit OutputSoundFile(std::unique_ptr<Open> open);
  std::unique_ptr<Open> open_;
  friend std::optional<SaturatedSamples> WriteSignal(OutputSoundFile& output,
                                                     std::span<double> interleaved,
                                                     std::string& error, int64_t tail_frame);
};

// Writes all frames (interleaved values of the file's channel count) in one
// call under libsndfile's default conversion, then closes the file and puts
// it at its path. Samples that an integer encoding would wrap are first
// saturated at its extreme codes in `interleaved` itself, which the caller
// does not use again. One call, because a lossy encoder's result (Vorbis,
// Opus) depends on how the samples are handed to it. Only once per file.
// Nothing, with libsndfile's or the system's reason in `error`, when any of
// it fails.
std::optional<SaturatedSamples> WriteSignal(OutputSoundFile& output, std::span<double> interleaved,
                                            std::string& error, int64_t tail_frame = kNoTail);

// Create and WriteSignal in one, on a copy of `interleaved`.
bool WriteSoundFile(const std::string& path, const StreamDescription& description,
                    std::span<const double> interleaved, std::string& error);
