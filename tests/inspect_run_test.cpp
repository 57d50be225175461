// Whole runs of vardel-inspect beside Vardel on the same inputs: the cut
// rows it reports are the ones Vardel rebuilds with, its IMF file is the
// decomposition, its page tells how the input was read, and its options
// reach the library.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "driver_support.hpp"
#include "emd_estimator/emd_estimator.hpp"
#include "inspect/figure_text.hpp"
#include "inspect/report_figure.hpp"
#include "inspect_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "signals.hpp"
#include "sound_fixture.hpp"
#include "stage/rebuild.hpp"
#include "terminal_support.hpp"
#include "vardel/vardel.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;        // NOLINT(google-build-using-namespace)
using namespace vardel_test::inspect;  // NOLINT(google-build-using-namespace)

namespace {

// ----------------------------------------------- the cuts are Vardel's

struct CutCase {
  std::string name;
  std::string input;  // file name; ".wav" ones are written as 64-bit float WAV
  // One list of samples per channel. A text input holds the first channel only.
  std::vector<std::vector<double>> channels;
  // Goes into the header of a WAV input; a text input has no place for it.
  int32_t samplerate;
  int32_t num_imf;
  double threshold;
  bool nan_exponents = false;  // some window's exponent is not a number
};
// GoogleTest finds this overload through the type of its argument and calls it instead of dumping
// the bytes of the struct into its messages.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutsOfInspect : public ::testing::TestWithParam<CutCase> {};

void WriteInput(const CutCase& c, const fs::path& path) {
  if (IsSoundPath(c.input)) {
    WriteSoundFixture(
        path, InterleaveChannels(c.channels),
        {.samplerate = c.samplerate, .channels = static_cast<int32_t>(c.channels.size())});
  } else {
    WriteFile(path, AsText(c.channels.front()));
  }
}

TEST_P(CutsOfInspect, AreTheCutsVardelRebuildsWith) {
  const CutCase& c = GetParam();
  TempDir dir;
  WriteInput(c, dir / c.input);
  const std::string num_imf = std::to_string(c.num_imf);
  const std::string threshold = Printed(c.threshold);
  // Both programs run in the same folder on the same input file. The arguments differ in order:
  // Vardel takes the output second, vardel-inspect takes its folder last.
  const ProcessResult vardel =
      RunVardelBinary({c.input, "out.wav", num_imf, threshold}, dir.path());
  ASSERT_EQ(vardel.status, 0) << vardel.err;
  const ProcessResult inspect =
      RunInspectBinary({c.input, num_imf, threshold, "report"}, dir.path());
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(inspect.err, "");

  const WindowsCsv csv = ReadWindowsCsv(dir / "report/windows.csv");
  // With 8 IMFs the table has 3 + 5 + 2 = 10 columns, the first exponent being that of IMF 4.
  ASSERT_EQ(csv.header.size(), 3 + static_cast<std::size_t>(c.num_imf - 3) + 2);
  EXPECT_EQ(csv.header.front(), "channel");
  EXPECT_EQ(csv.header[3], "H_imf4");
  EXPECT_EQ(csv.header.back(), "hit");
  const std::vector<std::vector<double>> vardel_output = ReadChannels(dir / "out.wav");
  const std::vector<std::string> vardel_averages =
      LinesAfter(vardel.out, "Valor medio da primeira IMF extraida: ");
  const std::vector<std::string> inspect_averages =
      LinesAfter(inspect.out, "  Average cut IMF over the windows with a hit: ");
  ASSERT_EQ(vardel_averages.size(), c.channels.size());
  ASSERT_EQ(inspect_averages.size(), c.channels.size());

  // Runs on across the channels, since the table lists the windows of channel 1 first, then those
  // of channel 2.
  std::size_t next_row = 0;
  std::set<int32_t> distinct_cuts;
  // Vardel warns of each NaN exponent it meets on the way to the cut.
  int32_t nan_warnings = 0;
  int32_t nan_exponents = 0;
  for (std::size_t ch = 0; ch < c.channels.size(); ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch + 1));
    const auto count = static_cast<int32_t>(c.channels[ch].size());
    // The number of whole windows at steps of 1024, rounded down: 24000 samples give 21952 / 1024
    // = 21, plus 1 for the first window, so 22.
    const int32_t windows = (count - 2048) / 1024 + 1;
    std::vector<int32_t> cuts;
    int32_t hits = 0;
    double hit_sum = 0.0;
    for (int32_t w = 0; w < windows; ++w, ++next_row) {
      ASSERT_LT(next_row, csv.rows.size());
      const CsvWindow& row = csv.rows[next_row];
      EXPECT_EQ(row.channel, static_cast<int>(ch + 1));
      EXPECT_EQ(row.start, w * 1024);
      EXPECT_EQ(row.end, w * 1024 + 2048);
      ASSERT_EQ(row.exponents.size(), static_cast<std::size_t>(c.num_imf - 3));
      // The exponents decide the cut: the first above the threshold, NaN
      // counted as 1.0; none above, the last IMF.
      int32_t cut_imf = c.num_imf;
      // Also ends the loop below, so that exponents after the first one above the threshold have
      // no say.
      bool above = false;
      for (std::size_t k = 0; k < row.exponents.size() && !above; ++k) {
        const double h = std::isnan(row.exponents[k]) ? 1.0 : row.exponents[k];
        // The comparison is strict: an exponent equal to the threshold is no hit. A NaN, taken as
        // 1.0, is a hit for the thresholds of 0.6 and 0.92 used here.
        above = h > c.threshold;
        if (above) cut_imf = 4 + static_cast<int32_t>(k);
      }
      EXPECT_EQ(row.cut_imf, cut_imf) << "window at " << row.start;
      EXPECT_EQ(row.hit, above) << "window at " << row.start;
      for (std::size_t k = 0; k < row.exponents.size(); ++k) {
        if (!std::isnan(row.exponents[k])) continue;
        ++nan_exponents;
        // The table shows all exponents, but the walk to the cut stops at the cut IMF. If IMFs 4
        // and 5 are both NaN and the cut is at 4, that makes two NaN exponents and one warning.
        if (4 + static_cast<int32_t>(k) <= row.cut_imf) ++nan_warnings;
      }
      cuts.push_back(row.cut_imf);
      distinct_cuts.insert(row.cut_imf);
      // Windows without a hit have the last IMF as their cut, which would distort the average, so
      // they are left out of it.
      if (row.hit) {
        ++hits;
        hit_sum += row.cut_imf;
      }
    }
    // The signal makes the walk choose: windows with and without a hit.
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, windows);

    // The averages are compared as printed text, in the six digits of the console, so the expected
    // one goes through the same formatting.
    EXPECT_EQ(Printed(hit_sum / hits), vardel_averages[ch]);
    EXPECT_EQ(inspect_averages[ch], vardel_averages[ch]);

    const std::string imfs_name =
        c.channels.size() > 1 ? "imfs_ch" + std::to_string(ch + 1) + ".wav" : "imfs.wav";
    const std::vector<std::vector<double>> imfs = ReadChannels(dir / "report" / imfs_name);
    // One channel for each IMF and one more for the residue.
    ASSERT_EQ(imfs.size(), static_cast<std::size_t>(c.num_imf + 1));
    // This ties the two programs together: the cuts and IMFs of the report must give exactly the
    // samples Vardel wrote. One wrong cut or a rounded IMF sample would change the bits.
    EXPECT_TRUE(BitsEqual(vardel_output[ch], RebuildWithCuts(imfs, cuts)));
  }
  // The table has no rows beyond the windows counted above.
  EXPECT_EQ(next_row, csv.rows.size());
  EXPECT_GE(distinct_cuts.size(), 2u);  // and more than one cut IMF

  // Guards the case itself: an input meant to give NaN exponents must give some, and the others
  // none.
  EXPECT_EQ(nan_exponents > 0, c.nan_exponents);
  EXPECT_EQ(Occurrences(vardel.out, "Atencao: ocorrencia de nan no calculo de H.\n"), nan_warnings);
  int32_t reported_nans = 0;
  // Added up over the lines found, so a report without such a line counts as 0.
  for (const std::string& n : LinesAfter(inspect.out, "  NaN exponents: ")) {
    reported_nans += std::stoi(n);
  }
  EXPECT_EQ(reported_nans, nan_exponents);
  // An exponent column has a neighbour on either side, so the commas restrict the match to a whole
  // field.
  EXPECT_EQ(ReadText(dir / "report/windows.csv").find(",NaN,") != std::string::npos,
            c.nan_exponents);
}

std::vector<double> WithNaNAt(std::vector<double> x, std::size_t at) {
  x[at] = std::numeric_limits<double>::quiet_NaN();
  return x;
}

// The signals have to give windows with and without a hit in each channel, and at least two
// different cuts over the case. A change of seed, length, IMF count or threshold can make those
// expectations fail although both programs agree.
INSTANTIATE_TEST_SUITE_P(
    , CutsOfInspect,
    ::testing::Values(
        CutCase{"speech_like_text", "speech.txt", {RecordingLike(30000, 16000, 1)}, 44100, 8, 0.92},
        CutCase{"speech_like_stereo_wav",
                "speech.wav",
                {RecordingLike(24000, 16000, 6), RecordingLike(24000, 16000, 7)},
                16000,
                7,
                0.6},
        CutCase{"nan_sample",
                "nan.txt",
                {WithNaNAt(RecordingLike(12000, 16000, 4), 500)},
                44100,
                6,
                0.6,
                true}));

// ------------------------------------------- the IMF file is the table

struct ImfFileCase {
  std::string name;
  std::string input;
  int format;  // of a sound input
  int32_t channels;
  int32_t samplerate;  // of a sound input; a text input's IMFs are at 44100 Hz
  int32_t num_imf;
};
void PrintTo(const ImfFileCase& c, std::ostream* os) { *os << c.name; }

class ImfFile : public ::testing::TestWithParam<ImfFileCase> {};

TEST_P(ImfFile, HoldsEveryRowAndTheResidueBitForBit) {
  const ImfFileCase& c = GetParam();
  TempDir dir;
  std::vector<std::vector<double>> written;
  written.reserve(static_cast<std::size_t>(c.channels));
  for (int32_t ch = 0; ch < c.channels; ++ch) written.push_back(RecordingLike(6000, 8000, 20 + ch));
  const bool sound = IsSoundPath(c.input);
  if (sound) {
    WriteSoundFixture(dir / c.input, InterleaveChannels(written),
                      {.format = c.format, .samplerate = c.samplerate, .channels = c.channels});
  } else {
    WriteFile(dir / c.input, AsText(written.front()));
  }
  const std::vector<std::vector<double>> input = ReadChannels(dir / c.input);
  ASSERT_EQ(input.size(), static_cast<std::size_t>(c.channels));

  const ProcessResult run =
      RunInspectBinary({c.input, std::to_string(c.num_imf), "0.7", "out/report"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Listing(dir.path()), (Names{c.input, "out"}));  // no arquivo.dat

  // The table, and the listening page once for all channels.
  Names expected_files{"windows.csv", "index.html", "page.js", "page.css"};
  const std::vector<std::string> iteration_lines =
      LinesAfter(run.out, "  Sifting iterations per IMF:");
  ASSERT_EQ(iteration_lines.size(), input.size());
  for (int32_t ch = 0; ch < c.channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch + 1));
    const std::string suffix = c.channels > 1 ? "_ch" + std::to_string(ch + 1) : "";
    expected_files.insert(
        {"imfs" + suffix + ".wav", "report" + suffix + ".png", "report" + suffix + ".svg"});
    // The channel's sounds for the page.
    const std::string listen =
        c.channels > 1 ? "listen_ch" + std::to_string(ch + 1) + "_" : std::string("listen_");
    for (const char* sound : {"input", "output", "taken_out", "residue"}) {
      expected_files.insert(listen + sound + ".wav");
    }
    for (int32_t r = 1; r <= c.num_imf; ++r) {
      expected_files.insert(listen + "imf" + std::to_string(r) + ".wav");
    }
    vardel::StreamInfo description;
    const std::vector<std::vector<double>> imfs =
        ReadChannels(dir / "out/report" / ("imfs" + suffix + ".wav"), &description);
    // Beyond two channels, the extensible header players and sox expect.
    EXPECT_EQ(description.format,
              (c.num_imf + 1 > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_DOUBLE);
    EXPECT_EQ(description.samplerate, sound ? c.samplerate : 44100);
    ASSERT_EQ(imfs.size(), static_cast<std::size_t>(c.num_imf + 1));

    const std::vector<double>& signal = input[ch];
    const auto count = static_cast<int32_t>(signal.size());
    emd_estimator decomposer;
    ASSERT_TRUE(decomposer.set_emd(600, c.num_imf, count).ok());
    const ImfTable& table = decomposer.dec_emd(signal);
    std::string iterations;
    for (int32_t r = 0; r < c.num_imf; ++r) {
      EXPECT_TRUE(BitsEqual(table.row(r), imfs[r])) << "IMF " << r + 1;
      iterations.append(" ").append(std::to_string(decomposer.iterations()[r]));
    }
    EXPECT_EQ(iteration_lines[ch], iterations);

    // The last channel is what the rows leave of the input, subtracted in
    // row order.
    std::vector<double> residue(signal);
    for (int32_t s = 0; s < count; ++s) {
      for (int32_t r = 0; r < c.num_imf; ++r) residue[s] = residue[s] - imfs[r][s];
    }
    EXPECT_TRUE(BitsEqual(residue, imfs.back()));
  }
  EXPECT_EQ(Listing(dir / "out/report"), expected_files);
}

// The case with one IMF gives a file of two channels, the only one here that must have the plain
// WAV header; the others have five channels or more. It also has no candidate IMF at all.
INSTANTIATE_TEST_SUITE_P(
    , ImfFile,
    ::testing::Values(
        ImfFileCase{"text", "in.txt", 0, 1, 0, 6},
        ImfFileCase{"pcm16_mono", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 5},
        ImfFileCase{"flac_stereo", "in.wav.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 11025, 4},
        ImfFileCase{"one_imf", "in.txt", 0, 1, 0, 1}));

// ------------------------------------------------------- the figure

// The options: the IMFs are those of the dithered signal, the title and the
// summary name them, and the windows are the library's choice with them.
// The listening page tells a sound input by how it was read, as
// vardel-sweep's does, not by its name: a FLAC is sound at its own rate,
// its time axis in seconds; a text input is text.
TEST(InspectPage, SaysHowTheInputWasRead) {
  TempDir dir;
  vardel::StreamInfo flac;
  flac.samplerate = 16000;
  flac.channels = 1;
  flac.format = *vardel::FormatOf("FLAC", "PCM_16", 16000, 1);
  std::vector<double> samples = TestSignal(4096);
  for (double& x : samples) x *= 0.25;
  ASSERT_TRUE(vardel::WriteSignal((dir / "take.flac").string(), samples, flac));
  WriteFile(dir / "take.txt", AsText(samples));
  struct Case {
    std::string input;
    std::string read_as;
    std::string rate;
    bool seconds;
  };
  for (const Case& c : {
           Case{"take.flac", "FLAC (Free Lossless Audio Codec), Signed 16 bit PCM", "16000 Hz",
                true},
           Case{"take.txt", "text numbers", "none (text); played at 44100 Hz", false},
       }) {
    SCOPED_TRACE(c.input);
    const ProcessResult run = RunInspectBinary({c.input, "5", "0.5", "out_" + c.input}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = ReadText(dir / ("out_" + c.input) / "index.html");
    EXPECT_NE(page.find("[\"Read as\",\"" + c.read_as + "\"]"), std::string::npos);
    EXPECT_NE(page.find("[\"Sample rate\",\"" + c.rate + "\"]"), std::string::npos);
    EXPECT_NE(page.find(std::string("\"time_in_seconds\":") + (c.seconds ? "true" : "false")),
              std::string::npos);
  }
}

TEST(InspectOptions, TheTitleAndTheSummaryNameThemAndTheWalkIsTheLibrarys) {
  TempDir dir;
  std::vector<double> x = vardel_test::TonesAndNoise(12000, 5);
  std::fill_n(x.begin() + 4000, 3000, 0.0);
  TextInput(dir / "in.txt", x);
  const ProcessResult run = RunInspectBinary(
      {"--dither", "0.001", "in.txt", "--seed=9", "6", "0.5", "--crossfade", "64", "report"},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("\nOptions: dither 0.001 rms, seed 9; cross-fade 64 samples\n"),
            std::string::npos)
      << run.out;
  const std::vector<std::string> texts = SvgTexts(ReadText(dir / "report/report.svg"));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(),
            "in.txt: num_IMF 6, Hurst_threshold 0.5; dither 0.001 rms, seed 9; cross-fade 64 "
            "samples");
  vardel::DecomposeOptions options;
  options.dither = {0.001, 9};
  const auto d = vardel::Decompose(x, 6, options);
  ASSERT_TRUE(d.ok());
  const std::vector<std::vector<double>> imfs = ReadChannels(dir / "report/imfs.wav");
  ASSERT_EQ(imfs.size(), 7u);
  for (int32_t r = 0; r < 6; ++r) EXPECT_TRUE(BitsEqual(d->imf(r), imfs[r])) << "IMF " << r + 1;
  // Without a dither the silence is warned about, and the summary has no
  // options line.
  const ProcessResult plain = RunInspectBinary({"in.txt", "6", "0.5", "plain"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Options:"), std::string::npos);
  EXPECT_EQ(plain.err.rfind("vardel-inspect: warning: in.txt: 25.0 % of the samples", 0), 0u)
      << plain.err;
}

}  // namespace
