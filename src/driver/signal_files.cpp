/*
 * Reads a signal from a sound or text file into one interleaved vector, converts between that and
 * per-channel vectors, and writes a text dump or an output sound file. ReadSignal picks the reader
 * by path, and either one returns the samples with a description that an output can be created
 * from. Output takes two steps that share one Open record: Create makes a temporary file and opens
 * the encoder on it, then WriteSignal saturates, encodes, closes and renames. The readers print
 * their own failures, while the writers hand the reason back in `error`.
 */
#include "driver/signal_files.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <system_error>

#include "driver/encoding_range.hpp"
#include "driver/text_numbers.hpp"

namespace {

constexpr int64_t kMaxValues = std::numeric_limits<int32_t>::max();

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

// Filled by position, so this order must stay that of the fields in StreamDescription; swapping
// two int32_t fields there would still compile and mix up the values.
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
    // A plain char may be signed: 0xEF would then reach snprintf as a negative int and print as
    // ffffffef rather than ef.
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

// The name of the sound format whose signature `path` starts with, or
// nothing. A sound file read as text is refused at its first bytes, and its
// path is what the user can change.
std::optional<std::string> SoundSignature(const std::string& path) {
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
  std::FILE* const file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  // Room for the longest signature in the table, 19 bytes, and for a form type at bytes 8 to 11.
  char head[24] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  const std::string_view start(head, got);
  for (const Signature& signature : kSignatures) {
    // substr throws when it starts past the end, so the offset is capped at what was read. A file
    // of just the 4 bytes RIFF gives an empty view here and matches no entry.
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
  TextNumbers numbers = ReadTextNumbers(input_file);
  switch (numbers.status) {
    case TextNumbers::Status::ok:
      break;
    case TextNumbers::Status::unreadable:
      PrintCannotOpen(input_file, out);
      return std::nullopt;
    case TextNumbers::Status::not_a_number:
      err << "Vardel: " << input_file << ": line " << numbers.line << ": \""
          << Printable(numbers.token) << "\" is not a number";
      if (const std::optional<std::string> format = SoundSignature(input_file)) {
        err << "; the file starts like a " << *format
            << " sound file, but a path is read as sound only when it contains \".wav\"";
      }
      err << std::endl;
      return std::nullopt;
    case TextNumbers::Status::too_many:
      err << "Vardel: " << input_file << ": more than " << kMaxValues << " numbers" << std::endl;
      return std::nullopt;
  }
  SignalBuffer signal;
  // Must come before the move below, since the frame count is the size of `values`.
  signal.description =
      DoubleWavDescription(kTextSampleRate, 1, static_cast<int64_t>(numbers.values.size()));
  signal.samples = std::move(numbers.values);
  return signal;
}

std::optional<SignalBuffer> ReadSound(const std::string& input_file, std::ostream& out,
                                      std::ostream& err) {
  SF_INFO info{};
  SNDFILE* const file = sf_open(input_file.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    PrintCannotOpen(input_file, out);
    return std::nullopt;
  }
  struct Closer {
    SNDFILE* file;
    ~Closer() { sf_close(file); }
  } closer{file};

  // Has to precede the next check, which divides by the channel count, and the allocation sized by
  // the frame count.
  if (info.channels <= 0 || info.frames < 0) {
    PrintCannotOpen(input_file, out);
    return std::nullopt;
  }
  // Dividing the limit instead of multiplying the frames keeps a huge announced count from
  // overflowing. With 2 channels the bound is 1,073,741,823 frames, so the product is at most
  // 2,147,483,646.
  if (info.frames > kMaxValues / info.channels) {
    err << "Vardel: " << input_file << ": " << info.frames << " frames of " << info.channels
        << " channels exceed the limit of " << kMaxValues << " samples" << std::endl;
    return std::nullopt;
  }
  SignalBuffer signal;
  signal.description = FromSfInfo(info);
  signal.samples.assign(static_cast<std::size_t>(info.frames * info.channels), 0.0);
  // One read of every frame; what the file fails to deliver stays 0.0.
  const sf_count_t delivered =
      std::max<sf_count_t>(sf_readf_double(file, signal.samples.data(), info.frames), 0);
  if (delivered < info.frames) {
    err << "Vardel: warning: " << input_file << ": the file announces " << info.frames
        << " frames but delivers " << delivered << "; the "
        << (info.frames - delivered) * info.channels << " missing samples are 0.0" << std::endl;
  }
  return signal;
}

std::string SystemReason(int error_number) { return std::generic_category().message(error_number); }

// Permission bits the output gets: those of the file it replaces, else the
// ones a plain creation would give under the process's umask.
mode_t OutputMode(const std::string& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
  // umask can be read only by setting it, so it is set to 0 and put back at once. A mask of 022
  // gives 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// The whole path is searched: take.wav.txt, or a text file inside a folder named set.wav, counts
// as sound, while TAKE.WAV counts as text.
bool IsSoundPath(std::string_view path) { return path.find(".wav") != std::string_view::npos; }

StreamDescription DoubleWavDescription(int32_t samplerate, int32_t channels, int64_t frames) {
  StreamDescription description;
  description.frames = frames;
  description.samplerate = samplerate;
  description.channels = channels;
  description.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
  return description;
}

std::optional<SignalBuffer> ReadSignal(const std::string& input_file, std::ostream& out,
                                       std::ostream& err) {
  return IsSoundPath(input_file) ? ReadSound(input_file, out, err)
                                 : ReadText(input_file, out, err);
}

std::vector<std::vector<double>> SplitChannels(std::span<const double> interleaved,
                                               int32_t channel_count) {
  // At least one, so that the division is defined. Values that do not fill a last frame are
  // dropped: 7 values in 2 channels give 3 frames without the seventh.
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
  // The first channel sets the length for all. The others must be at least as long, or the loop
  // reads past their end.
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
  std::FILE* const file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot create the dump: " + SystemReason(errno);
    return false;
  }
  // Kept from the failing fprintf, because fclose may change errno before the message is made.
  int write_errno = 0;
  for (const double value : samples) {
    if (std::fprintf(file, "%lf \n", value) < 0) {
      write_errno = errno;
      break;
    }
  }
  errno = 0;
  // Output is buffered, so a full disk may show only when fclose flushes it; its result therefore
  // counts as much as fprintf's.
  const bool closed = std::fclose(file) == 0;
  if (write_errno != 0 || !closed) {
    error = "cannot write the dump: " + SystemReason(write_errno != 0 ? write_errno : errno);
    return false;
  }
  return true;
}

// The temporary file while it is open or written; removed unless renamed.
struct OutputSoundFile::Open {
  std::string path;
  std::string temp_path;
  SNDFILE* handle = nullptr;
  int32_t format = 0;
  int32_t channels = 0;
  // Set only after the rename, when the file belongs to its final path and the destructor has
  // nothing left to remove.
  bool written = false;

  ~Open() {
    if (handle != nullptr) sf_close(handle);
    if (!written && !temp_path.empty()) ::unlink(temp_path.c_str());
  }
};

OutputSoundFile::OutputSoundFile(std::unique_ptr<Open> open) : open_(std::move(open)) {}
// Defaulted here, below the definition of Open, because unique_ptr can delete Open only where the
// type is complete.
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
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // The target's own folder, because rename does not work across file systems. A bare name such as
  // out.wav has no parent path and gives ./.Vardel.XXXXXX.
  std::string pattern = (folder.empty() ? std::filesystem::path(".") : folder) / ".Vardel.XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    error = "cannot create a file in its folder: " + SystemReason(errno);
    return std::nullopt;
  }
  // mkstemp has replaced the X's in place, so `pattern` is now the real name. It is recorded
  // before anything else can fail, so that ~Open removes the file on each return below.
  open->temp_path = pattern;
  // mkstemp makes the file accessible to its owner alone; the bits set here stay with it through
  // the rename.
  const bool moded = ::fchmod(fd, OutputMode(path)) == 0;
  const int mode_errno = errno;
  ::close(fd);
  if (!moded) {
    error = "cannot create a file in its folder: " + SystemReason(mode_errno);
    return std::nullopt;
  }
  // The folder takes files, but the name itself may be none the final
  // rename accepts (empty, too long): known now rather than after the work.
  struct stat entry {};
  // ENOENT is the good case, a name still free. lstat reports ENOENT for an empty path as well, so
  // that one needs its own test.
  if (path.empty() || (::lstat(path.c_str(), &entry) != 0 && errno != ENOENT)) {
    error = "cannot create the output: " + SystemReason(path.empty() ? ENOENT : errno);
    return std::nullopt;
  }

  SF_INFO info = ToSfInfo(description);
  open->handle = sf_open(open->temp_path.c_str(), SFM_WRITE, &info);
  if (open->handle == nullptr) {
    // There is no handle to ask; given a null one, libsndfile tells why the last open failed.
    error = sf_strerror(nullptr);
    return std::nullopt;
  }
  return OutputSoundFile(std::move(open));
}

std::optional<SaturatedSamples> WriteSignal(OutputSoundFile& output, std::span<double> interleaved,
                                            std::string& error, int64_t tail_frame) {
  OutputSoundFile::Open& open = *output.open_;
  // The handle is null once a close has been tried, even if that close or the rename then failed.
  if (open.handle == nullptr || open.written) {
    error = "the output was already written";
    return std::nullopt;
  }
  const int64_t channels = std::max<int32_t>(open.channels, 1);
  const int64_t frames = static_cast<int64_t>(interleaved.size()) / channels;
  // Clamped before multiplying, since the default kNoTail is INT64_MAX and the product would
  // overflow; it becomes `frames`, which leaves the tail empty. With 10 stereo frames and
  // tail_frame 8, tail_from is 16 and the tail is the last 4 values.
  const auto tail_from =
      static_cast<std::size_t>(std::clamp<int64_t>(tail_frame, 0, frames) * channels);
  SaturatedSamples saturated;
  // The two spans do not overlap, so no sample is counted twice in `total`, and both are done
  // before the encoder sees the data.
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
  // Cleared whatever sf_close returned, so that ~Open does not close it again. The message below
  // uses the returned error number because the handle is gone.
  open.handle = nullptr;
  if (closed != 0) {
    error = std::string("cannot write the output: ") + sf_error_number(closed);
    return std::nullopt;
  }
  // Comes after the close, so that only a finished file reaches the path. rename replaces an
  // existing file in one step; if it fails, `written` stays false and the temporary file goes with
  // `output`.
  if (std::rename(open.temp_path.c_str(), open.path.c_str()) != 0) {
    error = "cannot put the output in place: " + SystemReason(errno);
    return std::nullopt;
  }
  open.written = true;
  return saturated;
}

bool WriteSoundFile(const std::string& path, const StreamDescription& description,
                    std::span<const double> interleaved, std::string& error) {
  std::optional<OutputSoundFile> output = OutputSoundFile::Create(path, description, error);
  if (!output) return false;
  // WriteSignal saturates its samples in place, and the caller's are const. Made after Create, so
  // a refused path or format costs no copy.
  std::vector<double> copy(interleaved.begin(), interleaved.end());
  return WriteSignal(*output, copy, error).has_value();
}
