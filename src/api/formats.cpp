// Sound formats by name: libsndfile's containers and encodings, named as its
// constants are, described as it describes them, and the extensions it
// gives each container.
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/state.hpp"
#include "vardel/vardel.hpp"

namespace vardel {

namespace {

// Translates between libsndfile's format numbers, their names and file extensions. Two constant
// tables pair container and encoding bits with names and serve lookups in both directions.
// FormatOf builds a format from names and asks libsndfile whether it can be written, and NamesOf
// takes a format apart again. The extension functions gather the containers that claim an
// extension, from libsndfile's own list and then from a short extra table, and compare them with a
// format's container bits. Nothing is cached: the list is asked for again on each use.
struct Named {
  int32_t bits;
  std::string_view name;
};

// One argument yields both the constant and its text: WAV becomes SF_FORMAT_WAV with the name
// "WAV", so the two cannot drift apart.
#define VARDEL_NAMED(constant) \
  Named { SF_FORMAT_##constant, #constant }
// Names are in upper case, which BitsIn relies on, and the order here is the order in which error
// messages list them.
constexpr std::array kContainers = {
    VARDEL_NAMED(WAV),   VARDEL_NAMED(AIFF),  VARDEL_NAMED(AU),   VARDEL_NAMED(RAW),
    VARDEL_NAMED(PAF),   VARDEL_NAMED(SVX),   VARDEL_NAMED(NIST), VARDEL_NAMED(VOC),
    VARDEL_NAMED(IRCAM), VARDEL_NAMED(W64),   VARDEL_NAMED(MAT4), VARDEL_NAMED(MAT5),
    VARDEL_NAMED(PVF),   VARDEL_NAMED(XI),    VARDEL_NAMED(HTK),  VARDEL_NAMED(SDS),
    VARDEL_NAMED(AVR),   VARDEL_NAMED(WAVEX), VARDEL_NAMED(SD2),  VARDEL_NAMED(FLAC),
    VARDEL_NAMED(CAF),   VARDEL_NAMED(WVE),   VARDEL_NAMED(OGG),  VARDEL_NAMED(MPC2K),
    VARDEL_NAMED(RF64),  VARDEL_NAMED(MPEG),
};
constexpr std::array kEncodings = {
    VARDEL_NAMED(PCM_S8),         VARDEL_NAMED(PCM_16),       VARDEL_NAMED(PCM_24),
    VARDEL_NAMED(PCM_32),         VARDEL_NAMED(PCM_U8),       VARDEL_NAMED(FLOAT),
    VARDEL_NAMED(DOUBLE),         VARDEL_NAMED(ULAW),         VARDEL_NAMED(ALAW),
    VARDEL_NAMED(IMA_ADPCM),      VARDEL_NAMED(MS_ADPCM),     VARDEL_NAMED(GSM610),
    VARDEL_NAMED(VOX_ADPCM),      VARDEL_NAMED(NMS_ADPCM_16), VARDEL_NAMED(NMS_ADPCM_24),
    VARDEL_NAMED(NMS_ADPCM_32),   VARDEL_NAMED(G721_32),      VARDEL_NAMED(G723_24),
    VARDEL_NAMED(G723_40),        VARDEL_NAMED(DWVW_12),      VARDEL_NAMED(DWVW_16),
    VARDEL_NAMED(DWVW_24),        VARDEL_NAMED(DWVW_N),       VARDEL_NAMED(DPCM_8),
    VARDEL_NAMED(DPCM_16),        VARDEL_NAMED(VORBIS),       VARDEL_NAMED(OPUS),
    VARDEL_NAMED(ALAC_16),        VARDEL_NAMED(ALAC_20),      VARDEL_NAMED(ALAC_24),
    VARDEL_NAMED(ALAC_32),        VARDEL_NAMED(MPEG_LAYER_I), VARDEL_NAMED(MPEG_LAYER_II),
    VARDEL_NAMED(MPEG_LAYER_III),
};
#undef VARDEL_NAMED

// Tried in this order when no encoding is named.
constexpr std::array kDefaultEncodings = {SF_FORMAT_DOUBLE, SF_FORMAT_FLOAT,
                                          SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                                          SF_FORMAT_VORBIS, SF_FORMAT_MPEG_LAYER_III};

// Extensions in common use beside the one libsndfile gives each container.
constexpr std::array kMoreExtensions = {
    Named{SF_FORMAT_AIFF, "aif"},  Named{SF_FORMAT_OGG, "ogg"},  Named{SF_FORMAT_OGG, "opus"},
    Named{SF_FORMAT_WAVEX, "wav"}, Named{SF_FORMAT_RF64, "wav"}, Named{SF_FORMAT_MAT4, "mat"},
    Named{SF_FORMAT_MPEG, "mp3"},
};

// Gives an empty view when the bits are not in the table. Otherwise the view points at a string
// literal and stays valid after the call.
template <std::size_t N>
std::string_view NameIn(const std::array<Named, N>& table, int32_t bits) {
  for (const Named& entry : table) {
    if (entry.bits == bits) return entry.name;
  }
  return {};
}

std::string Upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Ignores the case of the name asked for: "flac" is raised to "FLAC" and then compared. -1 means
// not found, and callers test for a negative result.
template <std::size_t N>
int32_t BitsIn(const std::array<Named, N>& table, const std::string& name) {
  const std::string wanted = Upper(name);
  for (const Named& entry : table) {
    if (entry.name == wanted) return entry.bits;
  }
  return -1;
}

template <std::size_t N>
std::string NamesIn(const std::array<Named, N>& table) {
  std::string names;
  for (const Named& entry : table) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

// libsndfile's description of a container or an encoding.
std::string Description(int32_t bits) {
  SF_FORMAT_INFO info{};
  info.format = bits;
  // The query needs no open file, hence the null handle. The format goes in and the name comes
  // back in the same struct; zero means success.
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) {
    return {};
  }
  return info.name;
}

// A format's validity depends on rate and channels as well as its bits, so the three are always
// checked together.
bool Writable(int32_t format, int32_t samplerate, int32_t channels) {
  SF_INFO info{};
  info.format = format;
  info.samplerate = samplerate;
  info.channels = channels;
  return sf_format_check(&info) != 0;
}

// libsndfile's containers, each with the extension it gives them, in its
// order.
struct MajorFormat {
  int32_t container = 0;
  std::string extension;
};
std::vector<MajorFormat> MajorFormats() {
  std::vector<MajorFormat> formats;
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    // The field is an index on the way in; libsndfile replaces it with the format's bits.
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 &&
        info.extension != nullptr) {
      formats.push_back({info.format & SF_FORMAT_TYPEMASK, info.extension});
    }
  }
  return formats;
}

// Every container whose extension is `extension` (lower case).
std::vector<int32_t> ContainersOf(const std::string& extension) {
  std::vector<int32_t> containers;
  // libsndfile's own containers come before the extra ones. The order matters because callers take
  // the first as the one an extension names; a container listed twice does no harm.
  for (const MajorFormat& major : MajorFormats()) {
    if (Lower(major.extension) == extension) containers.push_back(major.container);
  }
  for (const Named& more : kMoreExtensions) {
    if (more.name == extension) containers.push_back(more.bits);
  }
  return containers;
}

}  // namespace

// Bits outside the two masks, such as the byte order, are ignored. A container or encoding missing
// from the tables leaves its name and description empty.
FormatNames NamesOf(int32_t format) {
  const int32_t container = format & SF_FORMAT_TYPEMASK;
  const int32_t encoding = format & SF_FORMAT_SUBMASK;
  FormatNames names;
  names.container = NameIn(kContainers, container);
  names.encoding = NameIn(kEncodings, encoding);
  if (!names.container.empty()) names.container_description = Description(container);
  if (!names.encoding.empty()) names.encoding_description = Description(encoding);
  return names;
}

Result<int32_t> FormatOf(const std::string& container, const std::string& encoding,
                         int32_t samplerate, int32_t channels) {
  const int32_t major = BitsIn(kContainers, container);
  if (major < 0) {
    return Fail(ErrorKind::invalid_argument,
                "container \"" + container + "\" is none of libsndfile's: " + NamesIn(kContainers));
  }
  if (encoding.empty()) {
    for (const int32_t sub : kDefaultEncodings) {
      // Container and encoding occupy separate bits, so | joins them. For FLAC the two
      // floating-point encodings are refused and PCM_24 is the first to pass, if rate and channels
      // allow it.
      if (Writable(major | sub, samplerate, channels)) return major | sub;
    }
    return Fail(ErrorKind::invalid_argument, "libsndfile writes no " + Upper(container) +
                                                 " file of " + std::to_string(channels) +
                                                 " channels at " + std::to_string(samplerate) +
                                                 " Hz in an encoding it would choose itself");
  }
  const int32_t sub = BitsIn(kEncodings, encoding);
  if (sub < 0) {
    return Fail(ErrorKind::invalid_argument,
                "encoding \"" + encoding + "\" is none of libsndfile's: " + NamesIn(kEncodings));
  }
  // An encoding that was named is never replaced by another: if the combination cannot be written,
  // the call fails.
  if (!Writable(major | sub, samplerate, channels)) {
    return Fail(ErrorKind::invalid_argument, "libsndfile writes no " + Upper(container) +
                                                 " file in " + Upper(encoding) + " with " +
                                                 std::to_string(channels) + " channels at " +
                                                 std::to_string(samplerate) + " Hz");
  }
  return major | sub;
}

std::string ContainerForPath(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // The extension includes its dot, so "name." gives "." and "name" gives nothing; both are too
  // short to name a container.
  if (extension.size() < 2) return {};
  const std::vector<int32_t> claimed = ContainersOf(Lower(extension.substr(1)));
  // An extension that no container claims gives an empty string, not an error.
  return claimed.empty() ? std::string() : std::string(NameIn(kContainers, claimed.front()));
}

Result<bool> CheckExtension(const std::string& path, int32_t format) {
  std::string extension = std::filesystem::path(path).extension().string();
  // ".wav" names any sound format: what Vardel reads as sound, whatever its
  // content, and writes its output in the input's format under.
  if (extension.size() < 2 || extension == ".wav") return true;
  extension = Lower(extension.substr(1));
  const std::vector<int32_t> claimed = ContainersOf(extension);
  const int32_t container = format & SF_FORMAT_TYPEMASK;
  // An unclaimed extension contradicts no format and is accepted. A claimed one passes if the
  // format's container is among its claimants, which is why "wav" in other letter cases still
  // suits WAVEX and RF64.
  if (claimed.empty() || std::find(claimed.begin(), claimed.end(), container) != claimed.end()) {
    return true;
  }
  const std::string name(NameIn(kContainers, container));
  return Fail(ErrorKind::invalid_argument,
              path + ": the extension ." + extension + " names " +
                  std::string(NameIn(kContainers, claimed.front())) + ", but the file would be " +
                  (name.empty() ? "of format " + std::to_string(format) : name));
}

// Keeps the input's own extension when it suits the format. For a FLAC format "take.wav" keeps
// ".wav", while "take.mp3" gets FLAC's own extension because only MPEG claims mp3.
std::string OutputExtension(const std::string& input_path, bool sound, int32_t format) {
  if (!sound) return ".wav";
  std::string own = std::filesystem::path(input_path).extension().string();
  if (own.size() >= 2 && CheckExtension(input_path, format).ok()) return own;
  // No extension, or one naming another container: the container's own.
  const int32_t container = format & SF_FORMAT_TYPEMASK;
  for (const MajorFormat& major : MajorFormats()) {
    if (major.container == container) return "." + major.extension;
  }
  // Reached when libsndfile lists no extension for the container: an existing one is kept even
  // though it failed the check, and ".wav" fills in for none.
  return own.size() >= 2 ? own : ".wav";
}

}  // namespace vardel
