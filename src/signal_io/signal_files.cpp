#include "signal_io/signal_files.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>
#include <system_error>

#include "driver/diagnostics.hpp"
#include "file_safety/memory.hpp"
#include "file_safety/pending_file.hpp"
#include "signal_io/encoding_range.hpp"
#include "signal_io/text_numbers.hpp"

namespace {

constexpr int64_t kMaxValues = std::numeric_limits<int32_t>::max();
// Frames handed to the library per call by the chunked writer.
constexpr int64_t kWriteFrames = 8192;

SF_INFO ToSfInfo(const StreamDescription& d) {
  SF_INFO info{};
  info.frames = d.frames;
  info.samplerate = d.samplerate;
  info.channels = d.channels;
  info.format = d.format;
  info.sections = d.sections;
  info.seekable = d.seekable;
  return info;
}

StreamDescription FromSfInfo(const SF_INFO& info) {
  return {info.frames, info.samplerate, info.channels, info.format, info.sections, info.seekable};
}

void PrintCannotOpen(const std::string& input_file, std::ostream& out) {
  out << "Not able to open input file " << input_file << "." << std::endl;
}

// Bytes outside printable ASCII shown as \xNN, so that a byte-order mark or
// a NUL in a refused token is visible in the message.
std::string Printable(const std::string& token) {
  std::string shown;
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      shown.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown;
}

// The name of the sound format whose signature `start` (a file's first
// bytes) starts with, or nothing. A sound file read as text is refused at its first bytes, and its
// path is what the user can change.
std::optional<std::string> SoundSignature(std::string_view start) {
  struct Signature {
    std::string_view bytes;
    const char* name;
    std::string_view at_8 = {};  // the form type after a chunk's size, when it has one
  };
  static constexpr Signature kSignatures[] = {
      {"RIFF", "RIFF (WAV)", "WAVE"},
      {"RIFX", "RIFX (WAV)", "WAVE"},
      {"RF64", "RF64", "WAVE"},
      {"FORM", "IFF (AIFF)", "AIFF"},
      {"FORM", "IFF (AIFF)", "AIFC"},
      {"FORM", "IFF (8SVX)", "8SVX"},
      {"riff", "Wave64"},
      {"fLaC", "FLAC"},
      {"OggS", "Ogg"},
      {"caff", "CAF"},
      {".snd", "AU"},
      {"dns.", "AU"},
      {"NIST_1A", "NIST SPHERE"},
      {"Creative Voice File", "VOC"},
      {"2BIT", "AVR"},
      {"PVF1", "PVF"},
      {"Extended Instrument", "XI"},
      {"ID3", "MP3"},
  };
  const std::size_t got = start.size();
  for (const Signature& signature : kSignatures) {
    const std::string_view at_8 = start.substr(std::min<std::size_t>(8, got));
    if (start.starts_with(signature.bytes) &&
        (signature.at_8.empty() || at_8.starts_with(signature.at_8))) {
      return signature.name;
    }
  }
  return std::nullopt;
}

std::optional<SignalBuffer> ReadText(const std::string& input_file, std::ostream& out,
                                     std::ostream& err) {
  // The count is known only at the end (a pipe may never end): past what
  // could be processed, reading on would only fill the memory.
  const std::optional<double> available = AvailableMemory();
  const int64_t most = MostValuesToHold(1, available);
  TextNumbers numbers = ReadTextNumbers(input_file, most);
  switch (numbers.status) {
    case TextNumbers::Status::ok:
      break;
    case TextNumbers::Status::unreadable:
      PrintCannotOpen(input_file, out);
      return std::nullopt;
    case TextNumbers::Status::not_a_number:
      VardelError(err) << input_file << ": line " << numbers.line << ": \""
                       << Printable(numbers.token) << "\" is not a number";
      if (const std::optional<std::string> format = SoundSignature(numbers.head)) {
        err << "; the file starts like a " << *format
            << " sound file, but a path is read as sound only when it contains \".wav\"";
      }
      err << std::endl;
      return std::nullopt;
    case TextNumbers::Status::too_many:
      VardelError(err) << input_file << ": more than " << most << " numbers";
      if (most < kMaxValues) {
        err << ", more than " << ByteText(*available) << " of memory can process";
      }
      err << std::endl;
      return std::nullopt;
    case TextNumbers::Status::changed:
      VardelError(err) << input_file << ": the file changed while it was read" << std::endl;
      return std::nullopt;
  }
  SignalBuffer signal;
  signal.description =
      DoubleWavDescription(kTextSampleRate, 1, static_cast<int64_t>(numbers.values.size()));
  signal.samples = std::move(numbers.values);
  return signal;
}

std::string Plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Frames asked of the library per read; the buffer grows as they arrive.
constexpr int64_t kReadFrames = 65536;

// The shortfall of a file that delivers fewer frames than it announces
// that is filled with zeros: at most a second of audio or 1 % of the
// announced length, whichever is more, and never more than was delivered,
// so that a header cannot make a tiny file cost gigabytes.
int64_t ZeroFillAllowance(int64_t announced, int64_t delivered, int32_t samplerate) {
  return std::min(std::max<int64_t>(std::max(samplerate, 0), announced / 100), delivered);
}

std::optional<SignalBuffer> ReadSound(const std::string& input_file, std::ostream& out,
                                      std::ostream& err) {
  SF_INFO info{};
  SNDFILE* const file = sf_open(input_file.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    PrintCannotOpen(input_file, out);
    // A ".wav" in a folder's name alone made this a sound path: said, since
    // the file itself may well be text.
    const std::string name = std::filesystem::path(input_file).filename().string();
    struct stat entry {};
    if (!IsSoundPath(name) && ::stat(input_file.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
      VardelError(err) << input_file << ": read as a sound file because the path contains \".wav\""
                       << " (in a folder's name), but libsndfile cannot read it: "
                       << sf_strerror(nullptr) << std::endl;
    }
    return std::nullopt;
  }
  struct Closer {
    SNDFILE* file;
    ~Closer() { sf_close(file); }
  } closer{file};

  if (info.channels <= 0 || info.frames < 0) {
    PrintCannotOpen(input_file, out);
    return std::nullopt;
  }
  const int64_t channels = info.channels;
  const int64_t most_frames = kMaxValues / channels;
  // libsndfile's count for a stream that does not say how long it is (a
  // FLAC written to a pipe): read to its end.
  const bool unknown_length = info.frames == SF_COUNT_MAX;
  if (!unknown_length && info.frames > most_frames) {
    VardelError(err) << input_file << ": " << info.frames << " frames of "
                     << Plural(channels, "channel", "channels") << " exceed the limit of "
                     << kMaxValues << " samples" << std::endl;
    return std::nullopt;
  }
  // Read until the library reports the end, the buffer growing with what
  // arrives (never past the announced count), so that what a header
  // announces costs nothing until the file delivers it.
  // A stream of unknown length may never end: past what could be
  // processed, reading on would only fill the memory.
  const std::optional<double> available = unknown_length ? AvailableMemory() : std::nullopt;
  const int64_t most_held =
      std::min(most_frames, MostValuesToHold(info.channels, available) / channels);
  const int64_t wanted = unknown_length ? most_held + 1 : info.frames;
  std::vector<double> samples;
  int64_t delivered = 0;
  while (delivered < wanted) {
    const int64_t n = std::min(kReadFrames, wanted - delivered);
    const auto needed = static_cast<std::size_t>((delivered + n) * channels);
    if (needed > samples.capacity()) {
      const std::size_t cap = unknown_length
                                  ? std::max(needed, 2 * samples.capacity())
                                  : std::min(std::max(needed, 2 * samples.capacity()),
                                             static_cast<std::size_t>(wanted * channels));
      samples.reserve(cap);
    }
    samples.resize(needed);
    const sf_count_t got =
        sf_readf_double(file, samples.data() + delivered * channels, static_cast<sf_count_t>(n));
    if (got <= 0) break;
    delivered += got;
  }
  if (unknown_length && delivered > most_held) {
    VardelError(err) << input_file << ": more than " << most_held << " frames of "
                     << Plural(channels, "channel", "channels");
    if (most_held < most_frames) {
      err << ", more than " << ByteText(*available) << " of memory can process" << std::endl;
    } else {
      err << " exceed the limit of " << kMaxValues << " samples" << std::endl;
    }
    return std::nullopt;
  }
  int64_t frames = delivered;
  if (!unknown_length && delivered < info.frames) {
    const int64_t missing = info.frames - delivered;
    if (missing > ZeroFillAllowance(info.frames, delivered, info.samplerate)) {
      VardelError(err) << input_file << ": the file announces " << info.frames
                       << " frames but holds only " << delivered << std::endl;
      return std::nullopt;
    }
    VardelWarning(err) << input_file << ": the file announces " << info.frames
                       << " frames but delivers " << delivered << "; the " << missing * channels
                       << " missing samples are 0.0" << std::endl;
    frames = info.frames;
  }
  samples.resize(static_cast<std::size_t>(frames * channels), 0.0);
  // A stream of unknown length may have grown the buffer to twice its need.
  if (unknown_length) samples.shrink_to_fit();
  SignalBuffer signal;
  signal.description = FromSfInfo(info);
  signal.description.frames = frames;
  signal.samples = std::move(samples);
  return signal;
}

}  // namespace

bool IsSoundPath(std::string_view path) { return path.find(".wav") != std::string_view::npos; }

StreamDescription DoubleWavDescription(int32_t samplerate, int32_t channels, int64_t frames) {
  StreamDescription description;
  description.frames = frames;
  description.samplerate = samplerate;
  description.channels = channels;
  // Players and sox expect the extensible header, with its channel mask,
  // beyond stereo.
  description.format = (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_DOUBLE;
  return description;
}

std::optional<SignalBuffer> ReadSignal(const std::string& input_file, std::ostream& out,
                                       std::ostream& err) {
  return IsSoundPath(input_file) ? ReadSound(input_file, out, err) : ReadText(input_file, out, err);
}

std::vector<std::vector<double>> SplitChannels(std::span<const double> interleaved,
                                               int32_t channel_count) {
  const auto channels = static_cast<std::size_t>(std::max(channel_count, 1));
  const std::size_t frames = interleaved.size() / channels;
  std::vector<std::vector<double>> split(channels, std::vector<double>(frames));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) split[c][f] = interleaved[f * channels + c];
  }
  return split;
}

std::vector<double> InterleaveChannels(const std::vector<std::vector<double>>& channels) {
  if (channels.empty()) return {};
  const std::size_t frames = channels.front().size();
  std::vector<double> interleaved(frames * channels.size());
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
      interleaved[f * channels.size() + c] = channels[c][f];
    }
  }
  return interleaved;
}

bool WriteDump(const std::filesystem::path& path, std::span<const double> samples,
               std::string& error) {
  // A symbolic link is replaced like a file, whatever it points to; renaming
  // over a folder fails, and over a device node would replace it.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) &&
      !S_ISLNK(existing.st_mode)) {
    error = "cannot create the dump: " +
            (S_ISDIR(existing.st_mode) ? SystemReason(EISDIR) : "it is not a regular file");
    return false;
  }
  // Written unnamed beside the path and put there only when complete, so
  // that the dump is always a whole one, this run's or the previous one.
  std::optional<PendingFile> pending =
      PendingFile::Create(path.string(), ReplacementMode(path.string()), error);
  if (!pending) {
    error = "cannot create the dump: " + ReasonIn(error);
    return false;
  }
  const int stream_fd = ::dup(pending->fd());
  std::FILE* const file = stream_fd < 0 ? nullptr : ::fdopen(stream_fd, "w");
  if (file == nullptr) {
    error = "cannot create the dump: " + SystemReason(errno);
    if (stream_fd >= 0) ::close(stream_fd);
    return false;
  }
  int write_errno = 0;
  for (const double value : samples) {
    if (std::fprintf(file, "%lf \n", value) < 0) {
      write_errno = errno;
      break;
    }
  }
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  if (write_errno != 0 || !closed) {
    error = "cannot write the dump: " + SystemReason(write_errno != 0 ? write_errno : errno);
    return false;
  }
  if (!pending->Commit(error)) {
    error = "cannot write the dump: " + error;
    return false;
  }
  return true;
}

bool IsTheDump(const std::string& input_file) {
  struct stat input {};
  struct stat dump {};
  return ::stat(input_file.c_str(), &input) == 0 && ::stat(kDumpFileName, &dump) == 0 &&
         input.st_dev == dump.st_dev && input.st_ino == dump.st_ino;
}

std::string DescribeUnprocessableSamples(std::span<const double> interleaved, int32_t channel_count,
                                         int32_t format) {
  const auto channels = static_cast<std::size_t>(std::max(channel_count, 1));
  const double largest = LargestProcessableSample(format);
  std::size_t first_infinite = interleaved.size();
  std::size_t first_large = interleaved.size();
  int64_t infinite = 0;
  int64_t large = 0;
  for (std::size_t i = 0; i < interleaved.size(); ++i) {
    // NaN fails both tests: it stays local and is processed.
    if (std::isinf(interleaved[i])) {
      if (infinite++ == 0) first_infinite = i;
    } else if (std::fabs(interleaved[i]) > largest) {
      if (large++ == 0) first_large = i;
    }
  }
  if (infinite == 0 && large == 0) return {};
  const std::size_t first = infinite > 0 ? first_infinite : first_large;
  std::ostringstream where;
  where << " at sample " << first / channels;
  if (channel_count > 0) where << " of channel " << first % channels + 1;
  where << " (counted from 0); ";
  std::ostringstream text;
  if (infinite > 0) {
    text << Plural(infinite, "infinite sample", "infinite samples") << ", the first ("
         << (interleaved[first] > 0 ? "+inf" : "-inf") << ")" << where.str()
         << "an infinite sample would make every output sample NaN";
    return text.str();
  }
  char value[32];
  const auto written = std::to_chars(value, value + sizeof value, interleaved[first]);
  const bool floats = HoldsFloats(format);
  text << Plural(large, "sample", "samples") << " of magnitude above "
       << (floats ? "2^64" : "2^960") << " (" << std::setprecision(2) << largest << "), the first ("
       << std::string_view(value, static_cast<std::size_t>(written.ptr - value)) << ")"
       << where.str()
       << (floats ? "its rebuilt signal could exceed the largest 32-bit float the output holds"
                  : "the decomposition's arithmetic would overflow and make the output NaN");
  return text.str();
}

// The file while it is open or written; it reaches its path only when
// complete, and vanishes otherwise.
struct OutputSoundFile::Open {
  std::string path;
  std::optional<PendingFile> file;
  SNDFILE* handle = nullptr;
  int32_t format = 0;
  int32_t channels = 0;
  bool written = false;

  ~Open() {
    if (handle != nullptr) sf_close(handle);
  }
};

OutputSoundFile::OutputSoundFile(std::unique_ptr<Open> open) : open_(std::move(open)) {}
OutputSoundFile::OutputSoundFile(OutputSoundFile&&) noexcept = default;
OutputSoundFile& OutputSoundFile::operator=(OutputSoundFile&&) noexcept = default;
OutputSoundFile::~OutputSoundFile() = default;

const std::string& OutputSoundFile::path() const { return open_->path; }

std::optional<OutputSoundFile> OutputSoundFile::Create(const std::string& path,
                                                       const StreamDescription& description,
                                                       std::string& error) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    // Renaming over a folder fails, and over a device would replace it.
    error = S_ISDIR(existing.st_mode) ? "is a directory" : "is not a regular file";
    return std::nullopt;
  }

  auto open = std::make_unique<Open>();
  open->path = path;
  open->format = description.format;
  open->channels = description.channels;
  open->file = PendingFile::Create(path, ReplacementMode(path), error);
  if (!open->file) return std::nullopt;
  // The folder takes files, but the name itself may be none the final
  // rename accepts (empty, too long): known now rather than after the work.
  struct stat entry {};
  if (path.empty() || (::lstat(path.c_str(), &entry) != 0 && errno != ENOENT)) {
    error = "cannot create the output: " + SystemReason(path.empty() ? ENOENT : errno);
    return std::nullopt;
  }

  SF_INFO info = ToSfInfo(description);
  open->handle = sf_open_fd(open->file->fd(), SFM_WRITE, &info, SF_FALSE);
  if (open->handle == nullptr) {
    error = sf_strerror(nullptr);
    return std::nullopt;
  }
  return OutputSoundFile(std::move(open));
}

std::optional<OutputSoundFile> OutputSoundFile::Into(const PendingFile& file,
                                                     const std::string& name,
                                                     const StreamDescription& description,
                                                     std::string& error) {
  auto open = std::make_unique<Open>();
  open->path = name;
  open->format = description.format;
  open->channels = description.channels;
  SF_INFO info = ToSfInfo(description);
  open->handle = sf_open_fd(file.fd(), SFM_WRITE, &info, SF_FALSE);
  if (open->handle == nullptr) {
    error = sf_strerror(nullptr);
    return std::nullopt;
  }
  return OutputSoundFile(std::move(open));
}

std::optional<SaturatedSamples> WriteSignal(OutputSoundFile& output, std::span<double> interleaved,
                                            std::string& error, int64_t tail_frame) {
  OutputSoundFile::Open& open = *output.open_;
  if (open.handle == nullptr || open.written) {
    error = "the output was already written";
    return std::nullopt;
  }
  const int64_t channels = std::max<int32_t>(open.channels, 1);
  const int64_t frames = static_cast<int64_t>(interleaved.size()) / channels;
  const auto tail_from =
      static_cast<std::size_t>(std::clamp<int64_t>(tail_frame, 0, frames) * channels);
  SaturatedSamples saturated;
  saturated.in_tail = SaturateForEncoding(open.format, interleaved.subspan(tail_from));
  saturated.total =
      saturated.in_tail + SaturateForEncoding(open.format, interleaved.first(tail_from));

  const sf_count_t taken = sf_writef_double(open.handle, interleaved.data(), frames);
  if (taken != frames) {
    // Some encoders (FLAC given a NaN) refuse frames without an error code.
    error = "cannot write the output: ";
    error += sf_error(open.handle) != SF_ERR_NO_ERROR
                 ? std::string(sf_strerror(open.handle))
                 : "the encoder took " + std::to_string(std::max<sf_count_t>(taken, 0)) + " of " +
                       std::to_string(frames) + " frames";
    return std::nullopt;
  }
  const int closed = sf_close(open.handle);
  open.handle = nullptr;
  if (closed != 0) {
    error = std::string("cannot write the output: ") + sf_error_number(closed);
    return std::nullopt;
  }
  if (open.file && !open.file->Commit(error)) {
    error = "cannot put the output in place: " + ReasonIn(error);
    return std::nullopt;
  }
  open.written = true;
  return saturated;
}

bool WriteSignalInChunks(OutputSoundFile& output, int64_t frames, const FrameSource& fill,
                         std::string& error) {
  OutputSoundFile::Open& open = *output.open_;
  if (open.handle == nullptr || open.written) {
    error = "the output was already written";
    return false;
  }
  const int64_t channels = std::max<int32_t>(open.channels, 1);
  std::vector<double> chunk;
  for (int64_t done = 0; done < frames;) {
    const int64_t n = std::min(kWriteFrames, frames - done);
    chunk.resize(static_cast<std::size_t>(n * channels));
    fill(done, chunk);
    SaturateForEncoding(open.format, chunk);
    const sf_count_t taken = sf_writef_double(open.handle, chunk.data(), n);
    if (taken != n) {
      error = "cannot write the output: ";
      error += sf_error(open.handle) != SF_ERR_NO_ERROR
                   ? std::string(sf_strerror(open.handle))
                   : "the encoder took " + std::to_string(done + std::max<sf_count_t>(taken, 0)) +
                         " of " + std::to_string(frames) + " frames";
      return false;
    }
    done += n;
  }
  const int closed = sf_close(open.handle);
  open.handle = nullptr;
  if (closed != 0) {
    error = std::string("cannot write the output: ") + sf_error_number(closed);
    return false;
  }
  if (open.file && !open.file->Commit(error)) {
    error = "cannot put the output in place: " + ReasonIn(error);
    return false;
  }
  open.written = true;
  return true;
}

bool WriteSoundFile(const std::string& path, const StreamDescription& description,
                    std::span<const double> interleaved, std::string& error) {
  std::optional<OutputSoundFile> output = OutputSoundFile::Create(path, description, error);
  if (!output) return false;
  std::vector<double> copy(interleaved.begin(), interleaved.end());
  return WriteSignal(*output, copy, error).has_value();
}
