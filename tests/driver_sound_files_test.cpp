// Sound inputs and outputs through libsndfile: round trips, saturation of
// integer encodings, short and oversized inputs, and the output that
// appears only when complete.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "driver_support.hpp"
#include "printing_io.hpp"
#include "result_checks.hpp"
#include "signal_io/signal_files.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::Listing;
using vardel_test::ReadText;
using vardel_test::TempDir;
using vardel_test::TestSignal;
namespace fs = std::filesystem;
using Names = std::set<std::string>;

// libsndfile used directly, under its default settings: the reference that
// Vardel's own reads and writes are held against.
void RawWrite(const fs::path& path, int format, int channels, int samplerate,
              const std::vector<double>& interleaved) {
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = samplerate;
  // For writing, sf_open takes the format, channels and sample rate from info and ignores the file
  // name's extension. That lets the tests put any encoding under any name.
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion leaves this helper, not the test that called it, so after a failed open the
  // caller carries on with no file written.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // libsndfile counts frames, one sample per channel, so 8192 interleaved values in 2 channels are
  // 4096 frames. Channels must be above zero, and values beyond the last whole frame are not
  // written.
  const auto frames = static_cast<sf_count_t>(interleaved.size() / channels);
  ASSERT_EQ(sf_writef_double(file, interleaved.data(), frames), frames);
  // Closing completes the header with the final length, so the file must not be read or patched
  // before this returns.
  ASSERT_EQ(sf_close(file), 0);
}

struct RawSound {
  SF_INFO info{};
  std::vector<double> samples;
};

RawSound RawRead(const fs::path& path) {
  RawSound sound;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
  // A file that does not open comes back with no samples and records no failure here, so tests
  // also check info or the sample count.
  if (file == nullptr) return sound;
  // The buffer must hold frames times channels, because sf_readf_double below is told a number of
  // frames but stores one double per channel for each.
  sound.samples.resize(static_cast<std::size_t>(sound.info.frames * sound.info.channels));
  sf_readf_double(file, sound.samples.data(), sound.info.frames);
  sf_close(file);
  return sound;
}

// Reads through the library and also checks that nothing reaches the out stream, which holds for
// good reads, the warning about missing samples and the oversized refusal. Files that cannot be
// opened do report on out, so UnreadableSound calls ReadSignal itself.
std::optional<SignalBuffer> Read(const fs::path& path, std::string* err_text = nullptr) {
  std::ostringstream out;
  std::ostringstream err;
  std::optional<SignalBuffer> signal = ReadSignal(path.string(), out, err);
  if (err_text) *err_text = err.str();
  EXPECT_EQ(out.str(), "");
  return signal;
}

// ---------------------------------------------------------------- round trip

struct FormatCase {
  std::string name;  // file name; the format comes from `format` alone
  int format;
  int channels;
  int samplerate;
};
// GoogleTest finds this overload by the parameter's type and prints the case name instead of the
// raw bytes of the struct when a case fails.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SoundRoundTrip : public ::testing::TestWithParam<FormatCase> {};

// Works in two halves: the library's read is held against a raw read of the same file, then its
// write against a raw write of the same samples. Each half changes one side alone, so a mismatch
// points at either reading or writing.
TEST_P(SoundRoundTrip, ReadsAsLibsndfileAndWritesTheSameFormatBack) {
  const FormatCase& c = GetParam();
  TempDir dir;
  // Scaling by the channel count keeps each case at 4096 frames: the three-channel row gets 12288
  // values, and the frame checks need no per-case number.
  const std::vector<double> signal = TestSignal(4096 * static_cast<std::size_t>(c.channels));
  RawWrite(dir / c.name, c.format, c.channels, c.samplerate, signal);
  // The reference is the file read back, not the signal itself, because 16-bit, 24-bit, float and
  // u-law storage all round the original doubles.
  const RawSound reference = RawRead(dir / c.name);

  const std::optional<SignalBuffer> read = Read(dir / c.name);
  ASSERT_TRUE(read);
  EXPECT_TRUE(BitsEqual(reference.samples, read->samples));
  EXPECT_EQ(read->description.format, c.format);
  EXPECT_EQ(read->description.channels, c.channels);
  EXPECT_EQ(read->description.samplerate, c.samplerate);
  EXPECT_EQ(read->description.frames, 4096);

  // Written back under the input's description, whatever the output's name.
  ASSERT_TRUE(
      Succeeded(WriteSoundFile((dir / "out.txt").string(), read->description, read->samples)));
  // Starts from the samples that were read, not from the first signal, so both outputs go through
  // the same number of conversions.
  RawWrite(dir / "reference.bin", c.format, c.channels, c.samplerate, read->samples);
  const RawSound written = RawRead(dir / "out.txt");
  EXPECT_EQ(written.info.format, c.format);
  EXPECT_EQ(written.info.channels, c.channels);
  EXPECT_EQ(written.info.samplerate, c.samplerate);
  EXPECT_EQ(written.info.frames, 4096);
  // Samples are compared here rather than file bytes, since libsndfile can put a PEAK chunk with
  // the time of writing into float files.
  EXPECT_TRUE(BitsEqual(RawRead(dir / "reference.bin").samples, written.samples));
}

// The names disagree with the contents on purpose: "x.wav.flac" holds FLAC and "aiff.wav" holds
// AIFF. Each still contains ".wav", which a path needs for ReadSignal to open it as sound.
INSTANTIATE_TEST_SUITE_P(
    , SoundRoundTrip,
    ::testing::Values(FormatCase{"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100},
                      FormatCase{"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 48000},
                      FormatCase{"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050},
                      FormatCase{"x.wav.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 16000},
                      FormatCase{"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000},
                      FormatCase{"aiff.wav", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 3, 32000},
                      FormatCase{"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 8000}));

// -------------------------------------------------------------- saturation

struct EncodingCase {
  std::string name;
  int format;
  int bits;  // of the integer libsndfile converts into
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

// The largest sample that still writes the top code, the smallest that
// still writes the bottom one, and the two just beyond them.
struct Edges {
  // The in and out members of each pair are neighbouring doubles. The member bottom is the input
  // that scales to the lowest code, for 16 bits -32768 / 32767, slightly below -1.0.
  double top_in, top_out, bottom_in, bottom_out, bottom;
};

// Models a conversion that multiplies by 2^(bits-1) - 1 and rounds. For 16 bits the top is 32767,
// so inputs start to overflow near 32767.5 / 32767, about 1.000015. The lowest code is -32768, one
// step further from zero than the top, so the lower edge lies near -32768.5 / 32767.
Edges EdgesFor(int bits) {
  const double top = std::ldexp(1.0, bits - 1) - 1.0;
  // nearbyint follows the current rounding mode, by default to nearest with ties to even. A
  // product of exactly 32767.5 becomes 32768 and overflows, while -32768.5 becomes -32768 and
  // still fits, so the two edges cannot be had by mirroring one.
  const auto code = [top](double x) { return std::nearbyint(x * top); };
  Edges e{};
  // Start at the rounding boundaries and step to the last sample inside.
  e.top_in = std::nextafter((top + 0.5) / top, 2.0);
  while (code(e.top_in) > top) e.top_in = std::nextafter(e.top_in, 0.0);
  e.top_out = std::nextafter(e.top_in, 2.0);
  // The division is itself rounded, so the quotient may fall on either side of the true boundary.
  // Starting one double further out and walking towards zero finds the last value that fits.
  e.bottom_in = std::nextafter((-top - 1.5) / top, -2.0);
  while (code(e.bottom_in) < -top - 1.0) e.bottom_in = std::nextafter(e.bottom_in, 0.0);
  e.bottom_out = std::nextafter(e.bottom_in, -2.0);
  e.bottom = (-top - 1.0) / top;
  // These two checks show that the walks stopped right at the edge: the very next double outwards
  // must already round past the extreme code.
  EXPECT_GT(code(e.top_out), top);
  EXPECT_LT(code(e.bottom_out), -top - 1.0);
  EXPECT_EQ(code(e.bottom), -top - 1.0);
  return e;
}

// Appends whole patterns and then trims, so a ten-value pattern asked for 4096 values is copied
// 410 times and loses its last four. The pattern must not be empty, or the loop would never reach
// a positive count.
std::vector<double> Repeat(const std::vector<double>& pattern, std::size_t count) {
  std::vector<double> values;
  while (values.size() < count) values.insert(values.end(), pattern.begin(), pattern.end());
  values.resize(count);
  return values;
}

class Saturation : public ::testing::TestWithParam<EncodingCase> {};

// Samples that do not wrap are written byte for byte as libsndfile's
// default conversion writes them, edges included.
TEST_P(Saturation, LeavesEverySampleThatFitsAsTheLibraryWritesIt) {
  const EncodingCase& c = GetParam();
  const Edges e = EdgesFor(c.bits);
  // Both inner edges are in the pattern, so saturating even one double too early or too late would
  // show. Note that -1.0 scales to -32767 in 16 bits, not to the lowest code.
  const std::vector<double> samples =
      Repeat({e.top_in, e.bottom_in, 1.0, -1.0, 0.3, -0.7, 0.0, -1e-9}, 4096);
  TempDir dir;
  ASSERT_TRUE(Succeeded(WriteSoundFile((dir / "vardel").string(), DoubleWavDescription(8000, 1),
                                       samples)));  // a format every build writes, as a control
  // Rate and channels come from the helper and only the format is swapped, so the header matches
  // the one RawWrite makes from 8000 and 1.
  vardel::StreamInfo description = DoubleWavDescription(8000, 1);
  description.format = c.format;
  ASSERT_TRUE(Succeeded(WriteSoundFile((dir / "vardel").string(), description, samples)));
  RawWrite(dir / "library", c.format, 1, 8000, samples);
  // Comparing the files' bytes covers the header as well as the encoded samples.
  EXPECT_EQ(ReadText(dir / "vardel"), ReadText(dir / "library"));
}

// Samples that would wrap are written as the extreme codes are.
TEST_P(Saturation, WritesEverySampleBeyondFullScaleAsTheExtremeCode) {
  const EncodingCase& c = GetParam();
  const Edges e = EdgesFor(c.bits);
  const double inf = std::numeric_limits<double>::infinity();
  // Values above and below full scale alternate strictly, so each position needs the same extreme
  // code as that position in extremes. A new value must keep this order, and must be added with a
  // partner of the other sign.
  const std::vector<double> beyond =
      Repeat({1.2, -1.5, e.top_out, e.bottom_out, inf, -inf, 1e300, -1e300, 3.0, -65537.0}, 4096);
  // The low value is e.bottom because -1.0 would give only -32767 in 16 bits, one code short of
  // what a saturated sample becomes.
  const std::vector<double> extremes = Repeat({1.0, e.bottom}, 4096);
  TempDir dir;
  vardel::StreamInfo description = DoubleWavDescription(8000, 1);
  description.format = c.format;
  ASSERT_TRUE(Succeeded(WriteSoundFile((dir / "vardel").string(), description, beyond)));
  RawWrite(dir / "library", c.format, 1, 8000, extremes);
  EXPECT_EQ(ReadText(dir / "vardel"), ReadText(dir / "library"));
}

// The bits column is the width of the integer the samples are converted into, which can differ
// from the width in the encoding's name. The ALAC and DWVW 16-bit rows and the 24-bit PAF row use
// 32, and u-law uses 16. A wrong width would put the edges in the wrong place.
INSTANTIATE_TEST_SUITE_P(
    , Saturation,
    ::testing::Values(EncodingCase{"wav_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
                      EncodingCase{"aiff_s8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8},
                      EncodingCase{"wav_16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
                      EncodingCase{"wav_24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
                      EncodingCase{"wav_32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32},
                      EncodingCase{"wav_ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, 16},
                      EncodingCase{"wav_alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW, 16},
                      EncodingCase{"wav_ima_adpcm", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 16},
                      EncodingCase{"wav_ms_adpcm", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 16},
                      EncodingCase{"wav_gsm", SF_FORMAT_WAV | SF_FORMAT_GSM610, 16},
                      EncodingCase{"au_g721", SF_FORMAT_AU | SF_FORMAT_G721_32, 16},
                      EncodingCase{"flac_8", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 8},
                      EncodingCase{"flac_16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
                      EncodingCase{"flac_24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
                      EncodingCase{"caf_alac_16", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 32},
                      EncodingCase{"aiff_dwvw_16", SF_FORMAT_AIFF | SF_FORMAT_DWVW_16, 32},
                      EncodingCase{"paf_24", SF_FORMAT_PAF | SF_FORMAT_PCM_24, 32}));

// The case that motivates saturating: the default conversion stores 1.2 as
// about -0.8 in 16 bits. A NaN is left to the library, which writes 0.
TEST(Saturation16Bit, OutOfRangeSamplesReadBackAsFullScale) {
  // Without saturation 1.2 * 32767 rounds to 39320, which wraps to 39320 - 65536 = -26216 and
  // reads back as about -0.8.
  TempDir dir;
  vardel::StreamInfo description = DoubleWavDescription(8000, 1);
  description.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  ASSERT_TRUE(Succeeded(WriteSoundFile((dir / "out.wav").string(), description,
                                       Repeat({1.2, -1.5, 0.3, std::nan("")}, 3000))));
  const RawSound back = RawRead(dir / "out.wav");
  ASSERT_EQ(back.samples.size(), 3000u);
  // Writing scales by 32767 but reading divides by 32768, so a positive full-scale sample comes
  // back just under 1.0, while the lowest code gives exactly -1.0.
  EXPECT_EQ(back.samples[0], 32767.0 / 32768.0);
  EXPECT_EQ(back.samples[1], -1.0);
  EXPECT_EQ(back.samples[2], 9830.0 / 32768.0);  // lrint(0.3 * 32767) = 9830
  EXPECT_EQ(back.samples[3], 0.0);
}

TEST(SaturationFloat, FloatAndDoubleEncodingsKeepEveryValue) {
  // 1e30 is far beyond full scale yet within the range of a float. 0.1 is not exact as a float, so
  // the result is held against the library's file and not against these values.
  const std::vector<double> samples = Repeat({1.2, -1.5, 1e30, -3.25, 0.1}, 4000);
  for (const int format : {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
                           SF_FORMAT_AIFF | SF_FORMAT_DOUBLE}) {
    TempDir dir;
    vardel::StreamInfo description = DoubleWavDescription(8000, 1);
    description.format = format;
    ASSERT_TRUE(Succeeded(WriteSoundFile((dir / "vardel").string(), description, samples)));
    RawWrite(dir / "library", format, 1, 8000, samples);
    EXPECT_TRUE(BitsEqual(RawRead(dir / "library").samples, RawRead(dir / "vardel").samples))
        << std::hex << format;
  }
}

TEST(DoubleWav, KeepsEveryBitPattern) {
  TempDir dir;
  // The zero's sign, the subnormal -1e-310 and the infinity would be lost by clamping, flushing or
  // scaling. Six values in two channels make the three frames given below.
  const std::vector<double> samples{0.1,     -0.0,      1e300,
                                    -1e-310, 12345.678, std::numeric_limits<double>::infinity()};
  ASSERT_TRUE(Succeeded(
      WriteSoundFile((dir / "out.wav").string(), DoubleWavDescription(44100, 2, 3), samples)));
  const std::optional<SignalBuffer> back = Read(dir / "out.wav");
  ASSERT_TRUE(back);
  EXPECT_TRUE(BitsEqual(samples, back->samples));
  EXPECT_EQ(back->description.channels, 2);
  EXPECT_EQ(back->description.samplerate, 44100);
  EXPECT_EQ(back->description.format, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
}

// ------------------------------------------------ short and oversized inputs

TEST(ShortSound, ATruncatedFlacIsReadWithTheMissingSamplesZeroAndAWarning) {
  TempDir dir;
  // 8192 frames in two channels, long enough for the encoder to split the signal into several FLAC
  // frames.
  const std::vector<double> signal = TestSignal(std::size_t{2} * 8192);
  RawWrite(dir / "full.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 8000, signal);
  const RawSound full = RawRead(dir / "full.flac");
  const std::string bytes = ReadText(dir / "full.flac");
  // Cut inside the last FLAC frame: the frames before it still decode.
  vardel_test::WriteFile(dir / "cut.wav.flac", bytes.substr(0, bytes.size() * 4 / 5));

  std::string err;
  const std::optional<SignalBuffer> read = Read(dir / "cut.wav.flac", &err);
  ASSERT_TRUE(read);
  // The header at the start of the cut file still announces the full length, so the result keeps
  // that size although part of the data is gone.
  ASSERT_EQ(read->samples.size(), full.samples.size());
  // Counts the leading samples that match the uncut file. The cut point depends on how well the
  // encoder packed the signal, so it is measured here instead of being written as a number.
  std::size_t delivered = 0;
  while (delivered < full.samples.size() &&
         vardel_test::SameBits(read->samples[delivered], full.samples[delivered])) {
    ++delivered;
  }
  ASSERT_GT(delivered, 0u);
  ASSERT_LT(delivered, full.samples.size());
  for (std::size_t i = delivered; i < read->samples.size(); ++i) {
    ASSERT_TRUE(vardel_test::SameBits(read->samples[i], 0.0)) << i;
  }
  // The warning counts samples over both channels, not frames.
  const std::string missing = std::to_string(full.samples.size() - delivered);
  EXPECT_NE(err.find("warning"), std::string::npos) << err;
  EXPECT_NE(err.find(" " + missing + " missing samples are 0.0"), std::string::npos) << err;
  // The first line end is also the last character, so the warning takes exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(OversizedSound, MoreThanTheLargest32BitCountOfSamplesIsRefused) {
  struct Oversized {
    int channels;
    uint64_t frames;
  };
  // The limit of 2147483647 applies to frames times channels. The first two rows give 2147483648,
  // one too many, and the third gives 3 * 715827883 = 2147483649, the smallest multiple of three
  // above the limit.
  for (const Oversized c : {Oversized{1, uint64_t{1} << 31}, Oversized{2, uint64_t{1} << 30},
                            Oversized{3, 715827883}}) {
    TempDir dir;
    RawWrite(dir / "big.wav.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, c.channels, 8000,
             std::vector<double>(std::size_t{4096} * c.channels, 0.1));
    // Only the header's count is raised; the file itself holds 4096 frames. This has to follow
    // RawWrite, which fills in the true count when it closes the file.
    vardel_test::SetFlacTotalSamples(dir / "big.wav.flac", c.frames);
    std::string err;
    EXPECT_FALSE(Read(dir / "big.wav.flac", &err).has_value()) << c.channels;
    EXPECT_NE(err.find("big.wav.flac"), std::string::npos) << err;
    EXPECT_NE(err.find("2147483647"), std::string::npos) << err;
  }
}

TEST(UnreadableSound, IsTheInputErrorLine) {
  TempDir dir;
  vardel_test::WriteFile(dir / "text.wav", "0.5 0.25\n");
  vardel_test::WriteFile(dir / "empty.wav", "");
  fs::create_directory(dir / "folder.wav");
  // Four different causes, namely text, an empty file, a folder and a missing file, must all give
  // the same line, and it goes to out while err stays empty.
  for (const char* name : {"text.wav", "empty.wav", "folder.wav", "missing.wav"}) {
    std::ostringstream out;
    std::ostringstream err;
    const std::string path = (dir / name).string();
    EXPECT_FALSE(ReadSignal(path, out, err).has_value()) << name;
    EXPECT_EQ(out.str(), "Not able to open input file " + path + ".\n");
    EXPECT_EQ(err.str(), "");
  }
}

// ------------------------------------------------------------ the output

vardel::StreamInfo Pcm16Mono() {
  vardel::StreamInfo description = DoubleWavDescription(8000, 1);
  description.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  return description;
}

// An output path that already holds a file, which must survive every
// failure and be replaced only by a complete output.
class OutputOverOldFile : public ::testing::Test {
 protected:
  OutputOverOldFile() { vardel_test::WriteFile(path, "an older file"); }
  Names Folder() const { return Listing(dir.path()); }

  // Must stay declared before path, which is built from it: members are initialised in declaration
  // order. Both exist by the time the constructor's body writes the old file.
  TempDir dir;
  const std::string path = (dir / "out.wav").string();
};

TEST_F(OutputOverOldFile, IsReplacedOnlyWhenTheNewOneIsComplete) {
  vardel::Result<OutputSoundFile> output = OutputSoundFile::Create(path, Pcm16Mono());
  ASSERT_TRUE(Succeeded(output));
  EXPECT_EQ(ReadText(path), "an older file");
  std::vector<double> samples(100, 0.5);
  ASSERT_TRUE(Succeeded(WriteSignal(*output, samples)));
  // The output object is still alive here, so the new file must already be in place when
  // WriteSignal returns, not when the object is destroyed.
  EXPECT_EQ(RawRead(path).info.frames, 100);
  EXPECT_EQ(Folder(), Names{"out.wav"});
  // An output takes one signal; a second write reports an error.
  EXPECT_FALSE(WriteSignal(*output, samples).ok());
}

TEST_F(OutputOverOldFile, StaysWhenTheNewOneIsNeverWritten) {
  {
    // The inner scope destroys the output before the checks below, so they also cover what its
    // destructor leaves behind.
    const vardel::Result<OutputSoundFile> output = OutputSoundFile::Create(path, Pcm16Mono());
    ASSERT_TRUE(Succeeded(output));
    EXPECT_EQ(Folder(), Names{"out.wav"});  // the new file has no name yet
  }
  EXPECT_EQ(ReadText(path), "an older file");
  EXPECT_EQ(Folder(), Names{"out.wav"});
}

// The FLAC encoder refuses a NaN (libsndfile hands it an out-of-range code):
// a write that fails part way, like a full disk.
TEST_F(OutputOverOldFile, StaysWhenTheWriteFailsPartWay) {
  vardel::StreamInfo description = Pcm16Mono();
  description.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  std::vector<double> samples(50000, 0.25);
  // The NaN sits at index 20000 of 50000, so good samples come before it and the failure arrives
  // after the encoder has been given data.
  samples[20000] = std::nan("");
  const vardel::Result<bool> written = WriteSoundFile(path, description, samples);
  ASSERT_FALSE(written);
  EXPECT_NE(WriteReason(written.error()).find("cannot write the output"), std::string::npos)
      << written.error();
  EXPECT_EQ(ReadText(path), "an older file");
  EXPECT_EQ(Folder(), Names{"out.wav"});
}

TEST(Output, ThatCannotBeCreatedIsReportedWithTheReason) {
  TempDir dir;
  vardel_test::WriteFile(dir / "plain", "x");
  fs::create_directory(dir / "folder");
  vardel::StreamInfo unwritable = Pcm16Mono();
  // libsndfile has no Vorbis encoding inside a WAV container. The expected reason is taken from
  // sf_error_number, so the test does not depend on the wording of that message.
  unwritable.format = SF_FORMAT_WAV | SF_FORMAT_VORBIS;
  struct Refused {
    std::string path;
    vardel::StreamInfo description;
    std::string reason;
  };
  for (const Refused& c :
       {Refused{(dir / "missing/out.wav").string(), Pcm16Mono(), "No such file or directory"},
        Refused{(dir / "plain/out.wav").string(), Pcm16Mono(), "Not a directory"},
        Refused{(dir / "folder").string(), Pcm16Mono(), "is a directory"},
        Refused{"/dev/null", Pcm16Mono(), "is not a regular file"},
        Refused{(dir / "out.ogg").string(), unwritable,
                sf_error_number(SF_ERR_UNRECOGNISED_FORMAT)}}) {
    const vardel::Result<OutputSoundFile> output = OutputSoundFile::Create(c.path, c.description);
    ASSERT_FALSE(output) << c.path;
    EXPECT_NE(WriteReason(output.error()).find(c.reason), std::string::npos)
        << c.path << ": " << output.error();
  }
  // Any temporary file left by a refused output would show up in this listing or inside the folder
  // checked next.
  EXPECT_EQ(Listing(dir.path()), (Names{"folder", "plain"}));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

TEST(Output, TakesTheModeOfTheFileItReplacesOrTheUmaskDefault) {
  TempDir dir;
  // The umask belongs to the whole process, so it is fixed for the two writes and then put back.
  // With 022 a new file gets 0666 & ~022 = 0644, while the replaced file must keep 0640, a mode
  // this mask would not produce.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(
      Succeeded(WriteSoundFile((dir / "new.wav").string(), Pcm16Mono(), std::vector<double>{0.5})));
  vardel_test::WriteFile(dir / "old.wav", "x");
  fs::permissions(dir / "old.wav", fs::perms(0640));
  ASSERT_TRUE(
      Succeeded(WriteSoundFile((dir / "old.wav").string(), Pcm16Mono(), std::vector<double>{0.5})));
  ::umask(mask);
  EXPECT_EQ(fs::status(dir / "new.wav").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir / "old.wav").permissions(), fs::perms(0640));
}

}  // namespace
