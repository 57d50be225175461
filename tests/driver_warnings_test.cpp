// What a run says on standard error about what happened to the sound:
// samples saturated at full scale (and how many in the tail), IMFs that
// all stopped at the sifting limit, a sound file whose path makes it text,
// and lossy outputs written as one whole write would write them. Standard
// output stays the console text of the processing stage, byte for byte.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bits.hpp"
#include "driver/stage_texts.hpp"
#include "driver_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "sound_fixture.hpp"
#include "stage/rebuild.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::ProcessResult;
using vardel_test::RunVardelBinary;
using vardel_test::TempDir;
using vardel_test::TestSignal;
using vardel_test::WriteSoundFixture;
namespace fs = std::filesystem;

constexpr int kPcm16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// A loud tone pair that stops `quiet` samples before the end: over the
// silence the last window's choice leaves a residue that the rest of the
// signal cancelled, and the rebuilt tail leaves full scale.
std::vector<double> ToneThenSilence(std::size_t count, std::size_t quiet, double amplitude) {
  std::vector<double> x(count, 0.0);
  for (std::size_t i = 0; i + quiet < count; ++i) {
    const double t = static_cast<double>(i);
    x[i] = amplitude * (std::sin(2.0 * M_PI * t / 23.0) + 0.3 * std::sin(2.0 * M_PI * t / 301.0));
  }
  return x;
}

// Bursts of tones with digital silence between them, as in speech: no IMF
// meets the sifting's stopping rule within 600 iterations.
std::vector<double> BurstsAndSilence(std::size_t count) {
  std::vector<double> x(count, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i % 2048;
    if (at >= 1000) continue;
    const double t = static_cast<double>(i);
    const double window = std::pow(std::sin(M_PI * static_cast<double>(at) / 1000.0), 2);
    x[i] = window * (0.4 * std::sin(0.05 * t) + 0.3 * std::sin(1.3 * t) + 0.2 * std::sin(2.9 * t));
  }
  return x;
}

std::vector<double> ReadBack(const fs::path& path) {
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> signal = ReadSignal(path.string(), out, err);
  return signal ? signal->samples : std::vector<double>{};
}

// What the processing stage prints and gives for each channel of `path`,
// in-process: the expected console and the rebuilt samples, interleaved.
struct Expected {
  std::string console;
  std::vector<double> rebuilt;
  int32_t frames = 0;
};

Expected StageOf(const fs::path& path, int32_t num_imf, double threshold, bool verbose) {
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> signal = ReadSignal(path.string(), out, err);
  Expected expected;
  if (!signal) {
    ADD_FAILURE() << "cannot read " << path << ": " << out.str() << err.str();
    return expected;
  }
  std::vector<std::vector<double>> channels =
      SplitChannels(signal->samples, signal->description.channels);
  std::ostringstream console;
  for (std::vector<double>& channel : channels) {
    vardel::Result<std::vector<double>> rebuilt =
        RebuildSignal(channel, num_imf, threshold, verbose, console);
    EXPECT_TRUE(rebuilt.ok());
    if (!rebuilt) continue;
    channel = *rebuilt;
  }
  expected.console = console.str();
  expected.rebuilt = InterleaveChannels(channels);
  expected.frames = static_cast<int32_t>(channels.front().size());
  return expected;
}

// The samples 16-bit PCM cannot hold, counted here from the library's own
// conversion (the code lrint(x * 32767) beyond -32768 .. 32767).
struct Beyond {
  int64_t total = 0;
  int64_t in_tail = 0;
};

Beyond BeyondPcm16(const Expected& e, int channels) {
  const int64_t tail_from = int64_t{WindowCount(e.frames)} * kWindowHop * channels;
  Beyond beyond;
  for (std::size_t i = 0; i < e.rebuilt.size(); ++i) {
    const double code = std::nearbyint(e.rebuilt[i] * 32767.0);
    if (code > 32767.0 || code < -32768.0) {
      ++beyond.total;
      if (static_cast<int64_t>(i) >= tail_from) ++beyond.in_tail;
    }
  }
  return beyond;
}

std::string Announcement(const std::string& in, const std::string& out) {
  return "Arquivo de entrada: " + in + "\nArquivo de saida: " + out + "\n";
}

// -------------------------------------------------------------- the table

struct WarningCase {
  std::string name;
  std::string input;  // its name in the run's folder
  std::function<void(const fs::path&)> make;
  std::string num_imf;
  // The whole of standard error, given what the stage gives in-process;
  // for a refusal the end of its one line.
  std::function<std::string(const Expected& ran)> err;
  bool runs = true;  // false: refused before the announcement
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class RunWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(RunWarning, SaysOneLineOnStandardErrorAndLeavesTheConsoleAsItIs) {
  const WarningCase& c = GetParam();
  TempDir dir;
  c.make(dir / c.input);
  const ProcessResult run = RunVardelBinary({c.input, "out.wav", c.num_imf, "0.5"}, dir.path());
  if (!c.runs) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Vardel: " + c.input + ": line 1: \"")) << run.err;
    EXPECT_TRUE(run.err.ends_with(c.err({}))) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
    return;
  }
  const Expected ran = StageOf(dir / c.input, std::stoi(c.num_imf), 0.5, true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Announcement(c.input, "out.wav") + ran.console);
  EXPECT_EQ(run.err, c.err(ran));
}

std::string SaturationLine(const Expected& ran, int channels) {
  const Beyond beyond = BeyondPcm16(ran, channels);
  const int32_t tail = ran.frames - WindowCount(ran.frames) * kWindowHop;
  return "Vardel: warning: out.wav: " + std::to_string(beyond.total) + " of " +
         std::to_string(ran.rebuilt.size()) + " samples lay beyond full scale and were " +
         "saturated, " + std::to_string(beyond.in_tail) + " of them in the tail (the last " +
         std::to_string(tail) + " samples of each channel, which take the last window's choice)\n";
}

// The line of a channel at least 5 % of which lies in runs of 1024 or more
// exact zeros (channel 0: a file of one channel).
std::string SilenceLine(const std::string& input, int channel, const std::string& percent) {
  return "Vardel: warning: " + input + (channel > 0 ? ": channel " + std::to_string(channel) : "") +
         ": " + percent +
         " % of the samples lie in runs of 1024 or more exact zeros, where the residue holds the "
         "signal and a cut exposes it; a dither helps (vardel-sweep and vardel-batch --dither, the "
         "module's dither=); see docs/method.md, \"Exact silence\"\n";
}

// A tone with runs of exact zeros at the given places (first sample, length).
std::vector<double> ToneWithZeros(std::size_t n,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& runs) {
  std::vector<double> x = TestSignal(n);
  for (const auto& [from, length] : runs)
    std::fill_n(x.begin() + static_cast<std::ptrdiff_t>(from), length, 0.0);
  return x;
}

const std::string kNotLikeA = "\" is not a number; the file starts like a ";
const std::string kNotSoundHint =
    " sound file, but a path is read as sound only when it contains \".wav\"\n";

INSTANTIATE_TEST_SUITE_P(
    , RunWarning,
    ::testing::Values(
        WarningCase{"tail_saturates", "loud.wav",
                    [](const fs::path& p) {
                      WriteSoundFixture(p, ToneThenSilence(6144, 1200, 0.75), {.format = kPcm16});
                    },
                    "6",
                    [](const Expected& ran) {
                      const Beyond beyond = BeyondPcm16(ran, 1);
                      EXPECT_GT(beyond.in_tail, 0);
                      return SilenceLine("loud.wav", 0, "19.5") + SaturationLine(ran, 1);
                    }},
        WarningCase{"stereo_saturates", "loud.wav",
                    [](const fs::path& p) {
                      WriteSoundFixture(p,
                                        InterleaveChannels({ToneThenSilence(6144, 1200, 0.75),
                                                            ToneThenSilence(6144, 1200, 0.2)}),
                                        {.format = kPcm16, .channels = 2});
                    },
                    "6",
                    [](const Expected& ran) {
                      return SilenceLine("loud.wav", 1, "19.5") +
                             SilenceLine("loud.wav", 2, "19.5") + SaturationLine(ran, 2);
                    }},
        WarningCase{"quiet_does_not_saturate", "quiet.wav",
                    [](const fs::path& p) {
                      WriteSoundFixture(p, ToneThenSilence(6144, 1200, 0.2), {.format = kPcm16});
                    },
                    "6",
                    [](const Expected& ran) {
                      EXPECT_EQ(BeyondPcm16(ran, 1).total, 0);
                      return SilenceLine("quiet.wav", 0, "19.5");
                    }},
        // A float output holds every value: nothing is saturated.
        WarningCase{"float_keeps_everything", "loud.wav",
                    [](const fs::path& p) {
                      WriteSoundFixture(p, ToneThenSilence(6144, 1200, 0.75),
                                        {.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT});
                    },
                    "6", [](const Expected&) { return SilenceLine("loud.wav", 0, "19.5"); }},
        WarningCase{
            "every_imf_at_the_sifting_limit", "bursts.txt",
            [](const fs::path& p) {
              vardel_test::WriteFile(p, vardel_test::AsText(BurstsAndSilence(4096)));
            },
            "2",
            [](const Expected&) {
              return SilenceLine("bursts.txt", 0, "51.2") +
                     std::string(
                         "Vardel: warning: bursts.txt: all 2 IMFs stopped at the limit of 600 "
                         "sifting iterations; the output is still exact, and a smaller num_IMF "
                         "takes less time\n");
            }},
        // Exact silence: 5 % of 40960 samples is 2048, in runs of 1024 or more.
        WarningCase{"silence_just_at_five_percent", "gaps.txt",
                    [](const fs::path& p) {
                      vardel_test::WriteFile(p, vardel_test::AsText(ToneWithZeros(
                                                    40960, {{5000, 1024}, {20000, 1024}})));
                    },
                    "4", [](const Expected&) { return SilenceLine("gaps.txt", 0, "5.0"); }},
        WarningCase{"silence_a_sample_short", "gaps.txt",
                    [](const fs::path& p) {
                      vardel_test::WriteFile(p, vardel_test::AsText(ToneWithZeros(
                                                    40960, {{5000, 1024}, {20000, 1023}})));
                    },
                    "4", [](const Expected&) { return std::string(); }},
        WarningCase{"silence_in_runs_too_short", "gaps.txt",
                    [](const fs::path& p) {
                      std::vector<std::pair<std::size_t, std::size_t>> runs;
                      for (std::size_t at = 0; at < 40960; at += 2048) runs.push_back({at, 1023});
                      vardel_test::WriteFile(p, vardel_test::AsText(ToneWithZeros(40960, runs)));
                    },
                    "4", [](const Expected&) { return std::string(); }},
        WarningCase{"silence_in_one_channel_of_three", "gaps.wav",
                    [](const fs::path& p) {
                      WriteSoundFixture(p,
                                        InterleaveChannels({ToneWithZeros(40960, {{0, 2047}}),
                                                            ToneWithZeros(40960, {{30000, 4096}}),
                                                            ToneWithZeros(40960, {{100, 1023}})}),
                                        {.channels = 3});
                    },
                    "4", [](const Expected&) { return SilenceLine("gaps.wav", 2, "10.0"); }},
        WarningCase{"some_imfs_below_the_sifting_limit", "tones.txt",
                    [](const fs::path& p) {
                      vardel_test::WriteFile(p, vardel_test::AsText(TestSignal(4096)));
                    },
                    "4", [](const Expected&) { return std::string(); }},
        WarningCase{"flac_without_wav_in_its_path", "take1.flac",
                    [](const fs::path& p) {
                      WriteSoundFixture(p, TestSignal(4096),
                                        {.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16});
                    },
                    "4", [](const Expected&) { return kNotLikeA + "FLAC" + kNotSoundHint; }, false},
        WarningCase{
            "wav_in_capitals", "NOISE.WAV",
            [](const fs::path& p) { WriteSoundFixture(p, TestSignal(4096), {.format = kPcm16}); },
            "4", [](const Expected&) { return kNotLikeA + "RIFF (WAV)" + kNotSoundHint; }, false},
        // A text file that is not a sound file gets no hint.
        WarningCase{"text_with_a_word", "notes.txt",
                    [](const fs::path& p) { vardel_test::WriteFile(p, "RIFFS 0.5\n"); }, "4",
                    [](const Expected&) { return std::string("\"RIFFS\" is not a number\n"); },
                    false}));

// The other sound formats a user may name without ".wav".
TEST(MisnamedSoundFile, OtherFormatsGetTheHintToo) {
  for (const auto& [name, format, kind] :
       {std::tuple{"take2.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg"},
        std::tuple{"take3.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "IFF (AIFF)"},
        std::tuple{"take4.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, "CAF"},
        std::tuple{"take5.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, "AU"}}) {
    SCOPED_TRACE(name);
    TempDir dir;
    WriteSoundFixture(dir / name, TestSignal(4096), {.format = format});
    const ProcessResult run = RunVardelBinary({name, "out.wav", "4", "0.5"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with(std::string(kNotLikeA).append(kind).append(kNotSoundHint)))
        << run.err;
  }
}

// --------------------------------------------------------- lossy outputs

// A Vorbis or Opus encoder's result depends on how the samples are handed
// to it: the output must decode to what one write of the whole rebuilt
// signal gives.
struct LossyCase {
  std::string name;
  int format;
  int samplerate;
};
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class LossyOutput : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyOutput, DecodesAsOneWholeWriteOfTheRebuiltSignal) {
  const LossyCase& c = GetParam();
  TempDir dir;
  // Longer than any block a writer might hand on, and two channels.
  constexpr std::size_t kFrames = 20000;
  WriteSoundFixture(dir / "in.wav.ogg",
                    InterleaveChannels({TestSignal(kFrames), TestSignal(kFrames, 1.0)}),
                    {.format = c.format, .samplerate = c.samplerate, .channels = 2});
  const ProcessResult run =
      RunVardelBinary({"in.wav.ogg", "out.wav.ogg", "4", "0.5", "off"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Expected ran = StageOf(dir / "in.wav.ogg", 4, 0.5, false);
  EXPECT_EQ(run.out, Announcement("in.wav.ogg", "out.wav.ogg") + ran.console);
  EXPECT_EQ(run.err, "");

  SF_INFO info{};
  info.format = c.format;
  info.channels = 2;
  info.samplerate = c.samplerate;
  SNDFILE* whole = sf_open((dir / "whole.wav.ogg").c_str(), SFM_WRITE, &info);
  ASSERT_NE(whole, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_double(whole, ran.rebuilt.data(), kFrames), sf_count_t{kFrames});
  ASSERT_EQ(sf_close(whole), 0);

  const std::vector<double> written = ReadBack(dir / "out.wav.ogg");
  ASSERT_EQ(written.size(), 2 * kFrames);
  EXPECT_TRUE(BitsEqual(ReadBack(dir / "whole.wav.ogg"), written));
}

INSTANTIATE_TEST_SUITE_P(
    , LossyOutput,
    ::testing::Values(LossyCase{"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
                      LossyCase{"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000}));

}  // namespace
