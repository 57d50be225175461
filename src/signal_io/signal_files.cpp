#include "signal_io/signal_files.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "file_safety/memory.hpp"
#include "file_safety/pending_file.hpp"
#include "signal_io/encoding_range.hpp"
#include "signal_io/text_numbers.hpp"

namespace vardel::detail {

namespace {

constexpr int64_t kMaxValues = std::numeric_limits<int32_t>::max();
// Frames handed to the library per call by the chunked writer.
constexpr int64_t kWriteFrames = 8192;

SF_INFO ToSfInfo(const vardel::StreamInfo& d) {
  SF_INFO info{};
  info.frames = d.frames;
  info.samplerate = d.samplerate;
  info.channels = d.channels;
  info.format = d.format;
  info.sections = d.sections;
  info.seekable = d.seekable;
  return info;
}

vardel::StreamInfo FromSfInfo(const SF_INFO& info) {
  return {info.frames, info.samplerate, info.channels, info.format, info.sections, info.seekable};
}

vardel::Error Failure(vardel::ErrorKind kind, const std::string& path) {
  vardel::Error error;
  error.kind = kind;
  error.path = path;
  return error;
}

vardel::Error CannotOpen(const std::string& path, int error_number) {
  vardel::Error error = Failure(vardel::ErrorKind::cannot_open, path);
  error.error_number = error_number;
  return error;
}

// A descriptor closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int from) : fd(from) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

uint32_t Little32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t Big32(const unsigned char* p) {
  return uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}
uint64_t Little64(const unsigned char* p) {
  return uint64_t{Little32(p)} | uint64_t{Little32(p + 4)} << 32;
}

// The frames a WAV (RIFF, RIFX, RF64) or AIFF header announces, read from
// the first bytes of the file (`head`); nothing for another container, an
// encoding whose frames are not a fixed number of bytes, a length left
// open (a stream written to a pipe says 0 or the largest count), or a
// header that does not say. libsndfile trims such a count to what the file
// holds, so the header is the only place the difference shows.
std::optional<int64_t> HeaderFrames(std::span<const unsigned char> head, int32_t format) {
  const int32_t encoding = format & SF_FORMAT_SUBMASK;
  const bool fixed_size = (encoding >= SF_FORMAT_PCM_S8 && encoding <= SF_FORMAT_PCM_U8) ||
                          encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE ||
                          encoding == SF_FORMAT_ULAW || encoding == SF_FORMAT_ALAW;
  if (!fixed_size || head.size() < 12) return std::nullopt;
  const auto tag = [&](std::size_t at, std::string_view name) {
    return at + 4 <= head.size() &&
           std::string_view(reinterpret_cast<const char*>(head.data() + at), 4) == name;
  };
  const bool riff = tag(0, "RIFF") || tag(0, "RF64");
  const bool rifx = tag(0, "RIFX");
  const bool aiff = tag(0, "FORM") && (tag(8, "AIFF") || tag(8, "AIFC"));
  if (!((riff || rifx) && tag(8, "WAVE")) && !aiff) return std::nullopt;
  const auto size_at = [&](std::size_t at) {
    return rifx || aiff ? Big32(head.data() + at) : Little32(head.data() + at);
  };
  uint64_t block_align = 0;
  std::optional<uint64_t> rf64_data;
  for (std::size_t at = 12; at + 8 <= head.size();) {
    const uint64_t size = size_at(at + 4);
    const std::size_t data = at + 8;
    if (aiff && tag(at, "COMM") && data + 6 <= head.size()) {
      return static_cast<int64_t>(Big32(head.data() + data + 2));
    }
    if (!aiff && tag(at, "ds64") && data + 16 <= head.size())
      rf64_data = Little64(head.data() + data + 8);
    if (!aiff && tag(at, "fmt ") && data + 14 <= head.size()) {
      block_align = rifx ? (uint32_t{head[data + 12]} << 8 | head[data + 13])
                         : (uint32_t{head[data + 13]} << 8 | head[data + 12]);
    }
    if (!aiff && tag(at, "data")) {
      const uint64_t bytes = size == 0xFFFFFFFFu && rf64_data ? *rf64_data : size;
      // 0 and the largest counts are what a writer leaves when it cannot go
      // back to the header.
      if (block_align == 0 || bytes == 0 || (bytes >= 0x7FFFF000u && !rf64_data)) {
        return std::nullopt;
      }
      return static_cast<int64_t>(std::min<uint64_t>(bytes / block_align, INT64_MAX));
    }
    at = data + size + (size & 1);  // chunks are padded to an even length
  }
  return std::nullopt;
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

vardel::Result<SignalBuffer> ReadText(const std::string& input_file) {
  // The count is known only at the end (a pipe may never end): past what
  // could be processed, reading on would only fill the memory.
  const std::optional<double> available = AvailableMemory();
  const int64_t most = MostValuesToHold(1, available);
  TextNumbers numbers = ReadTextNumbers(input_file, most);
  switch (numbers.status) {
    case TextNumbers::Status::ok:
      break;
    case TextNumbers::Status::unreadable:
      return CannotOpen(input_file, numbers.error_number);
    case TextNumbers::Status::not_a_number: {
      vardel::Error error = Failure(vardel::ErrorKind::not_a_number, input_file);
      error.line = numbers.line;
      error.token = numbers.token;
      error.sound_format = SoundSignature(numbers.head).value_or("");
      return error;
    }
    case TextNumbers::Status::too_many: {
      vardel::Error error = Failure(vardel::ErrorKind::too_many_values, input_file);
      error.count = most;
      if (most < kMaxValues) error.available = *available;
      return error;
    }
    case TextNumbers::Status::changed:
      return Failure(vardel::ErrorKind::file_changed, input_file);
  }
  SignalBuffer signal;
  signal.description =
      DoubleWavDescription(kTextSampleRate, 1, static_cast<int64_t>(numbers.values.size()));
  signal.samples = std::move(numbers.values);
  return signal;
}

// How much of a sound file's start is searched for the frames its header
// announces.
constexpr std::size_t kHeaderBytes = 1 << 16;

// Frames asked of the library per read; the buffer grows as they arrive.
constexpr int64_t kReadFrames = 65536;

// The shortfall of a file that delivers fewer frames than it announces
// that is filled with zeros: at most a second of audio or 1 % of the
// announced length, whichever is more, and never more than was delivered,
// so that a header cannot make a tiny file cost gigabytes.
int64_t ZeroFillAllowance(int64_t announced, int64_t delivered, int32_t samplerate) {
  return std::min(std::max<int64_t>(std::max(samplerate, 0), announced / 100), delivered);
}

// `by_content`: a regular file is opened through its descriptor, so that
// no extension decides; a file libsndfile does not take is then a
// cannot_open error whose detail is libsndfile's reason (the caller reads
// it as text), the only refusal of this reading that has a detail.
vardel::Result<SignalBuffer> ReadSound(const std::string& input_file, bool by_content = false) {
  // Opened once, here, and never again: the reason of a refusal comes from
  // this descriptor, since opening a named pipe again would wait for a
  // writer that has gone.
  const Descriptor input(::open(input_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.fd < 0) return CannotOpen(input_file, errno);
  struct stat entry {};
  if (::fstat(input.fd, &entry) != 0) return CannotOpen(input_file, errno);
  if (S_ISDIR(entry.st_mode)) return CannotOpen(input_file, EISDIR);
  const bool regular = S_ISREG(entry.st_mode);
  SF_INFO info{};
  // A regular file by its path, so that libsndfile sees its name as it
  // always has; anything else (a pipe, a device) through the descriptor.
  SNDFILE* const file = regular && !by_content ? sf_open(input_file.c_str(), SFM_READ, &info)
                                               : sf_open_fd(input.fd, SFM_READ, &info, SF_FALSE);
  if (file == nullptr && by_content && regular) {
    vardel::Error error = CannotOpen(input_file, 0);
    error.detail = sf_strerror(nullptr);
    return error;
  }
  if (file == nullptr) {
    vardel::Error error = CannotOpen(input_file, 0);
    // A ".wav" in a folder's name alone made this a sound path: said, since
    // the file itself may well be text.
    const std::string name = std::filesystem::path(input_file).filename().string();
    if (!IsSoundPath(name) && regular) {
      error.detail =
          std::string("read as a sound file because the path contains \".wav\"") +
          " (in a folder's name), but libsndfile cannot read it: " + sf_strerror(nullptr);
    }
    return error;
  }
  struct Closer {
    SNDFILE* file;
    ~Closer() { sf_close(file); }
  } closer{file};

  if (info.channels <= 0 || info.frames < 0) return CannotOpen(input_file, 0);
  const int64_t channels = info.channels;
  const int64_t most_frames = kMaxValues / channels;
  // libsndfile's count for a stream that does not say how long it is (a
  // FLAC written to a pipe): read to its end.
  const bool unknown_length = info.frames == SF_COUNT_MAX;
  if (!unknown_length && info.frames > most_frames) {
    vardel::Error error = Failure(vardel::ErrorKind::too_many_frames, input_file);
    error.count = info.frames;
    error.channels = info.channels;
    return error;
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
    vardel::Error error = Failure(vardel::ErrorKind::too_many_values, input_file);
    error.count = most_held;
    error.channels = info.channels;
    if (most_held < most_frames) error.available = *available;
    return error;
  }
  std::vector<vardel::Error> warnings;
  int64_t frames = delivered;
  // A WAV or AIFF cut short opens with the frames it holds: only its header
  // still tells how many it should.
  if (regular && !unknown_length) {
    std::array<unsigned char, kHeaderBytes> head{};
    const ssize_t got = ::pread(input.fd, head.data(), head.size(), 0);
    const std::optional<int64_t> announced = HeaderFrames(
        std::span(head).first(static_cast<std::size_t>(std::max<ssize_t>(got, 0))), info.format);
    if (announced && *announced > delivered) {
      vardel::Error error = Failure(vardel::ErrorKind::frames_missing, input_file);
      error.count = *announced;
      error.delivered = delivered;
      warnings.push_back(std::move(error));
    }
  }
  if (!unknown_length && delivered < info.frames) {
    const int64_t missing = info.frames - delivered;
    vardel::Error error = Failure(vardel::ErrorKind::file_cut_short, input_file);
    error.count = info.frames;
    error.delivered = delivered;
    if (missing > ZeroFillAllowance(info.frames, delivered, info.samplerate)) return error;
    error.kind = vardel::ErrorKind::zero_filled;
    error.missing = missing * channels;
    warnings.push_back(std::move(error));
    frames = info.frames;
  }
  samples.resize(static_cast<std::size_t>(frames * channels), 0.0);
  // A stream of unknown length may have grown the buffer to twice its need.
  if (unknown_length) samples.shrink_to_fit();
  SignalBuffer signal;
  signal.sound = true;
  signal.description = FromSfInfo(info);
  signal.description.frames = frames;
  signal.samples = std::move(samples);
  signal.warnings = std::move(warnings);
  return signal;
}

}  // namespace

bool IsSoundPath(std::string_view path) { return path.find(".wav") != std::string_view::npos; }

vardel::StreamInfo DoubleWavDescription(int32_t samplerate, int32_t channels, int64_t frames) {
  vardel::StreamInfo description;
  description.frames = frames;
  description.samplerate = samplerate;
  description.channels = channels;
  // Players and sox expect the extensible header, with its channel mask,
  // beyond stereo.
  description.format = (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_DOUBLE;
  return description;
}

vardel::Result<SignalBuffer> ReadSignal(const std::string& input_file) {
  return IsSoundPath(input_file) ? ReadSound(input_file) : ReadText(input_file);
}

vardel::Result<SignalBuffer> ReadSignalByContent(const std::string& input_file) {
  struct stat entry {};
  // A pipe or a device can be read once: its path decides, as for Vardel.
  if (::stat(input_file.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) {
    return ReadSignal(input_file);
  }
  vardel::Result<SignalBuffer> sound = ReadSound(input_file, true);
  // Read as text unless libsndfile took it, or it could not be opened at all.
  if (sound || sound.error().kind != vardel::ErrorKind::cannot_open ||
      sound.error().detail.empty()) {
    return sound;
  }
  vardel::Result<SignalBuffer> text = ReadText(input_file);
  if (!text && text.error().kind == vardel::ErrorKind::not_a_number &&
      !text.error().sound_format.empty()) {
    vardel::Error error = text.error();
    // Why it is no sound file, though it starts like one.
    error.detail = sound.error().detail;
    return error;
  }
  return text;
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

vardel::Result<bool> WriteDump(const std::filesystem::path& path, std::span<const double> samples) {
  // A symbolic link is replaced like a file, whatever it points to; renaming
  // over a folder fails, and over a device node would replace it.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) &&
      !S_ISLNK(existing.st_mode)) {
    return S_ISDIR(existing.st_mode) ? SystemFault("cannot create the dump", EISDIR)
                                     : Fault("cannot create the dump", "it is not a regular file");
  }
  // Written unnamed beside the path and put there only when complete, so
  // that the dump is always a whole one, this run's or the previous one.
  vardel::Result<PendingFile> pending =
      PendingFile::Create(path.string(), ReplacementMode(path.string()));
  if (!pending) {
    vardel::Error error = pending.error();
    error.action = "cannot create the dump";
    return error;
  }
  const int stream_fd = ::dup(pending->fd());
  std::FILE* const file = stream_fd < 0 ? nullptr : ::fdopen(stream_fd, "w");
  if (file == nullptr) {
    vardel::Error error = SystemFault("cannot create the dump", errno);
    if (stream_fd >= 0) ::close(stream_fd);
    return error;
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
    return SystemFault("cannot write the dump", write_errno != 0 ? write_errno : errno);
  }
  if (vardel::Result<bool> committed = pending->Commit(); !committed) {
    vardel::Error error = committed.error();
    error.action = "cannot write the dump: " + error.action;
    return error;
  }
  return true;
}

bool IsTheDump(const std::string& input_file) {
  struct stat input {};
  struct stat dump {};
  return ::stat(input_file.c_str(), &input) == 0 && ::stat(kDumpFileName, &dump) == 0 &&
         input.st_dev == dump.st_dev && input.st_ino == dump.st_ino;
}

vardel::Result<bool> CheckProcessable(const std::string& input_file,
                                      std::span<const double> interleaved, int32_t channel_count,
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
  if (infinite == 0 && large == 0) return true;
  const std::size_t first = infinite > 0 ? first_infinite : first_large;
  vardel::Error error = Failure(
      infinite > 0 ? vardel::ErrorKind::infinite_sample : vardel::ErrorKind::sample_too_large,
      input_file);
  error.count = infinite > 0 ? infinite : large;
  error.negative = interleaved[first] < 0;
  error.sample = static_cast<int64_t>(first / channels);
  // 0 names no channel, for a lone signal.
  error.channel = channel_count > 0 ? static_cast<int32_t>(first % channels + 1) : 0;
  error.value = interleaved[first];
  error.needed = largest;
  error.holds_floats = HoldsFloats(format);
  return error;
}

namespace {

// Why a write of `handle` failed: the system's errno (ENOSPC, EFBIG) when
// libsndfile met a system error, which its own text would hide behind
// "System error : ..." and EIO; else its reason, or `refused` for an encoder
// that refused frames without one.
vardel::Error WriteFault(SNDFILE* handle, int error_number, const std::string& refused) {
  const int code = sf_error(handle);
  if (code == SF_ERR_SYSTEM && error_number != 0) {
    return SystemFault("cannot write the output", error_number);
  }
  return Fault("cannot write the output",
               code != SF_ERR_NO_ERROR ? std::string(sf_strerror(handle)) : refused);
}

// Why closing a written file failed (sf_close's code, and the errno then).
vardel::Error CloseFault(int closed, int close_errno) {
  return closed == SF_ERR_SYSTEM && close_errno != 0
             ? SystemFault("cannot write the output", close_errno)
             : Fault("cannot write the output", sf_error_number(closed));
}

}  // namespace

// The file while it is open or written; it reaches its path only when
// complete, and vanishes otherwise.
struct OutputSoundFile::Open {
  std::string path;
  std::optional<PendingFile> file;
  SNDFILE* handle = nullptr;
  int32_t format = 0;
  int32_t channels = 0;
  bool written = false;

  // The file is written and closed: it goes to its path (when it is this
  // file's own to put there).
  vardel::Result<bool> Place() {
    if (file) {
      if (vardel::Result<bool> committed = file->Commit(); !committed) {
        vardel::Error error = committed.error();
        error.action = "cannot put the output in place";
        return error;
      }
    }
    written = true;
    return true;
  }

  ~Open() {
    if (handle != nullptr) sf_close(handle);
  }
};

OutputSoundFile::OutputSoundFile(std::unique_ptr<Open> open) : open_(std::move(open)) {}
OutputSoundFile::OutputSoundFile(OutputSoundFile&&) noexcept = default;
OutputSoundFile& OutputSoundFile::operator=(OutputSoundFile&&) noexcept = default;
OutputSoundFile::~OutputSoundFile() = default;

const std::string& OutputSoundFile::path() const { return open_->path; }
int32_t OutputSoundFile::channels() const { return open_->channels; }

vardel::Result<OutputSoundFile> OutputSoundFile::Create(const std::string& path,
                                                        const vardel::StreamInfo& description) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    // Renaming over a folder fails, and over a device would replace it.
    vardel::Error error = S_ISDIR(existing.st_mode) ? Fault("", "is a directory")
                                                    : Fault("", "is not a regular file");
    error.error_number = S_ISDIR(existing.st_mode) ? EISDIR : 0;
    return error;
  }

  auto open = std::make_unique<Open>();
  open->path = path;
  open->format = description.format;
  open->channels = description.channels;
  vardel::Result<PendingFile> pending = PendingFile::Create(path, ReplacementMode(path));
  if (!pending) return pending.error();
  open->file = std::move(*pending);
  // The folder takes files, but the name itself may be none the final
  // rename accepts (empty, too long): known now rather than after the work.
  struct stat entry {};
  if (path.empty() || (::lstat(path.c_str(), &entry) != 0 && errno != ENOENT)) {
    return SystemFault("cannot create the output", path.empty() ? ENOENT : errno);
  }

  SF_INFO info = ToSfInfo(description);
  open->handle = sf_open_fd(open->file->fd(), SFM_WRITE, &info, SF_FALSE);
  if (open->handle == nullptr) return Fault("", sf_strerror(nullptr));
  return OutputSoundFile(std::move(open));
}

vardel::Result<OutputSoundFile> OutputSoundFile::Into(const PendingFile& file,
                                                      const std::string& name,
                                                      const vardel::StreamInfo& description) {
  auto open = std::make_unique<Open>();
  open->path = name;
  open->format = description.format;
  open->channels = description.channels;
  SF_INFO info = ToSfInfo(description);
  open->handle = sf_open_fd(file.fd(), SFM_WRITE, &info, SF_FALSE);
  if (open->handle == nullptr) return Fault("", sf_strerror(nullptr));
  return OutputSoundFile(std::move(open));
}

vardel::Result<SaturatedSamples> WriteSignal(OutputSoundFile& output, std::span<double> interleaved,
                                             int64_t tail_frame) {
  OutputSoundFile::Open& open = *output.open_;
  if (open.handle == nullptr || open.written) return Fault("", "the output was already written");
  const int64_t channels = std::max<int32_t>(open.channels, 1);
  if (static_cast<int64_t>(interleaved.size()) % channels != 0) {
    // libsndfile would drop the last, partial frame without a word.
    return Fault("cannot write the output", std::to_string(interleaved.size()) +
                                                " samples are no whole frames of " +
                                                std::to_string(channels) + " channels");
  }
  const int64_t frames = static_cast<int64_t>(interleaved.size()) / channels;
  const auto tail_from =
      static_cast<std::size_t>(std::clamp<int64_t>(tail_frame, 0, frames) * channels);
  SaturatedSamples saturated;
  saturated.in_tail = SaturateForEncoding(open.format, interleaved.subspan(tail_from));
  saturated.total =
      saturated.in_tail + SaturateForEncoding(open.format, interleaved.first(tail_from));

  errno = 0;
  const sf_count_t taken = sf_writef_double(open.handle, interleaved.data(), frames);
  if (taken != frames) {
    // Some encoders (FLAC given a NaN) refuse frames without an error code.
    return WriteFault(open.handle, errno,
                      "the encoder took " + std::to_string(std::max<sf_count_t>(taken, 0)) +
                          " of " + std::to_string(frames) + " frames");
  }
  errno = 0;
  const int closed = sf_close(open.handle);
  const int close_errno = errno;
  open.handle = nullptr;
  if (closed != 0) return CloseFault(closed, close_errno);
  if (vardel::Result<bool> placed = open.Place(); !placed) return placed.error();
  return saturated;
}

vardel::Result<bool> WriteSignalInChunks(OutputSoundFile& output, int64_t frames,
                                         const FrameSource& fill) {
  OutputSoundFile::Open& open = *output.open_;
  if (open.handle == nullptr || open.written) return Fault("", "the output was already written");
  const int64_t channels = std::max<int32_t>(open.channels, 1);
  std::vector<double> chunk;
  for (int64_t done = 0; done < frames;) {
    const int64_t n = std::min(kWriteFrames, frames - done);
    chunk.resize(static_cast<std::size_t>(n * channels));
    fill(done, chunk);
    SaturateForEncoding(open.format, chunk);
    errno = 0;
    const sf_count_t taken = sf_writef_double(open.handle, chunk.data(), n);
    if (taken != n) {
      return WriteFault(open.handle, errno,
                        "the encoder took " +
                            std::to_string(done + std::max<sf_count_t>(taken, 0)) + " of " +
                            std::to_string(frames) + " frames");
    }
    done += n;
  }
  errno = 0;
  const int closed = sf_close(open.handle);
  const int close_errno = errno;
  open.handle = nullptr;
  if (closed != 0) return CloseFault(closed, close_errno);
  return open.Place();
}

vardel::Result<bool> WriteSoundFile(const std::string& path, const vardel::StreamInfo& description,
                                    std::span<const double> interleaved) {
  vardel::Result<OutputSoundFile> output = OutputSoundFile::Create(path, description);
  if (!output) return output.error();
  std::vector<double> copy(interleaved.begin(), interleaved.end());
  if (vardel::Result<SaturatedSamples> written = WriteSignal(*output, copy); !written) {
    return written.error();
  }
  return true;
}

}  // namespace vardel::detail
