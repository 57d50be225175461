// The figure vardel-inspect draws: a PNG and an SVG of the right size,
// well-formed, whose texts name the run, its IMFs and its threshold.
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

// Every element closed in order and one root: what an XML reader needs.
bool WellFormedXml(const std::string& text) {
  std::vector<std::string> open;
  int roots = 0;
  for (std::size_t i = text.find('<'); i != std::string::npos; i = text.find('<', i)) {
    const auto skip_past = [&](const char* end) {
      const std::size_t at = text.find(end, i);
      i = at == std::string::npos ? std::string::npos : at + std::strlen(end);
    };
    if (text.compare(i, 2, "<?") == 0) {
      skip_past("?>");
    } else if (text.compare(i, 4, "<!--") == 0) {
      skip_past("-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      skip_past("]]>");
    } else if (text.compare(i, 2, "<!") == 0) {
      skip_past(">");
    } else {
      const bool closing = text[i + 1] == '/';
      const std::size_t name_start = i + (closing ? 2 : 1);
      const std::size_t name_end = text.find_first_of(" \t\r\n/>", name_start);
      if (name_end == std::string::npos) return false;
      const std::string name = text.substr(name_start, name_end - name_start);
      // The tag's end, outside quoted attribute values.
      std::size_t end = name_end;
      char quote = 0;
      for (; end < text.size() && (quote != 0 || text[end] != '>'); ++end) {
        if (quote == 0 && (text[end] == '"' || text[end] == '\'')) {
          quote = text[end];
        } else if (text[end] == quote) {
          quote = 0;
        }
      }
      if (end == text.size() || name.empty()) return false;
      if (closing) {
        if (open.empty() || open.back() != name) return false;
        open.pop_back();
      } else if (text[end - 1] != '/') {
        if (open.empty()) ++roots;
        open.push_back(name);
      } else if (open.empty()) {
        ++roots;
      }
      i = end + 1;
    }
    if (i == std::string::npos) return false;
  }
  return open.empty() && roots == 1;
}

uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A 16-bit WAV of a loud tone that stops before the end, whose rebuilt
// tail leaves full scale.
void WriteLoudTail(const fs::path& path) {
  std::vector<double> x(6144, 0.0);
  for (std::size_t i = 0; i + 1200 < x.size(); ++i) {
    const double t = static_cast<double>(i);
    x[i] = 0.75 * (std::sin(2 * std::numbers::pi * t / 23.0) +
                   0.3 * std::sin(2 * std::numbers::pi * t / 301.0));
  }
  WriteSoundFixture(path, x, {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16});
}

struct FigureCase {
  std::string name;
  std::string input;  // a path in the run's folder, folders made
  std::function<void(const fs::path&)> make;
  int32_t num_imf;
  std::string threshold;
  std::string title;                  // the figure's title, exactly
  std::vector<std::string> snippets;  // each in some text of the figure
};
void PrintTo(const FigureCase& c, std::ostream* os) { *os << c.name; }

class Figure : public ::testing::TestWithParam<FigureCase> {};

TEST_P(Figure, IsAPngAndAnSvgOf1600By1200WithItsTexts) {
  const FigureCase& c = GetParam();
  TempDir dir;
  fs::create_directories((dir / c.input).parent_path());
  c.make(dir / c.input);
  const ProcessResult run =
      RunInspectBinary({c.input, std::to_string(c.num_imf), c.threshold, "report"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Nothing from the plotting library either; a tail of exact silence is
  // warned about.
  const std::string silence =
      "vardel-inspect: warning: " + c.input +
      ": 19.5 % of the samples lie in runs of 1024 or more exact zeros, where the residue holds "
      "the signal and a cut exposes it; --dither 0.001 (or so) helps; see docs/method.md, "
      "\"Exact silence\"\n";
  EXPECT_TRUE(run.err.empty() || run.err == silence) << run.err;

  const std::string png = ReadText(dir / "report/report.png");
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(png, 16), 1600u);
  EXPECT_EQ(BigEndian32(png, 20), 1200u);
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");

  const std::string svg = ReadText(dir / "report/report.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_TRUE(WellFormedXml(svg));
  const std::size_t root = svg.find("<svg");
  ASSERT_NE(root, std::string::npos);
  const std::string root_tag = svg.substr(root, svg.find('>', root) - root);
  EXPECT_NE(root_tag.find("viewBox=\"0 0 1600 1200\""), std::string::npos) << root_tag;
  EXPECT_NE(root_tag.find("width=\"1600px\""), std::string::npos) << root_tag;
  EXPECT_NE(root_tag.find("height=\"1200px\""), std::string::npos) << root_tag;

  // The text is text: the title first, then every snippet somewhere.
  const std::vector<std::string> texts = SvgTexts(svg);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), c.title);
  for (const std::string& snippet : c.snippets) {
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      return text.find(snippet) != std::string::npos;
    })) << snippet;
  }
}

// The IMF axis names each candidate IMF with the mean frequency of the
// channel imfs.wav holds for it, at the input's sample rate.
TEST(FigureImfAxis, LabelsEachCandidateWithItsMeanFrequency) {
  TempDir dir;
  WriteSoundFixture(dir / "in.wav", RecordingLike(30000, 11025, 33),
                    {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16, .samplerate = 11025});
  const ProcessResult run = RunInspectBinary({"in.wav", "8", "0.5", "report"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::vector<double>> imfs = ReadChannels(dir / "report/imfs.wav");
  ASSERT_EQ(imfs.size(), 9u);
  const std::vector<std::string> texts = SvgTexts(ReadText(dir / "report/report.svg"));
  for (int32_t imf = 4; imf <= 8; ++imf) {
    const double hertz = vardel::MeanPeriodOf(imfs[imf - 1], 11025.0).hertz;
    ASSERT_TRUE(std::isfinite(hertz)) << imf;
    char value[32];
    if (hertz >= 1000.0) {
      std::snprintf(value, sizeof value, "%.3gk", hertz / 1000.0);
    } else {
      std::snprintf(value, sizeof value, "%.3g", hertz);
    }
    const std::string label = std::to_string(imf) + ": " + value;
    EXPECT_NE(std::find(texts.begin(), texts.end(), label), texts.end()) << label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , Figure,
    ::testing::Values(
        FigureCase{"speech_like",
                   "in.txt",
                   [](const fs::path& p) { TextInput(p, RecordingLike(9000, 8000, 30)); },
                   7,
                   "0.5",
                   "in.txt: num_IMF 7, Hurst_threshold 0.5",
                   {"Input and what the output file holds", "Taken out", "IMF 7",
                    "threshold 0.5: dashed line", "\u25c0 threshold", "IMF (mean period)",
                    // A text input's output is written at 44100 Hz.
                    "Spectra: 2048-sample Hann segments at 44100 Hz"}},
        // No candidate IMF: the exponent panels are empty.
        FigureCase{"three_imfs",
                   "in.txt",
                   [](const fs::path& p) { TextInput(p, TestSignal(4096)); },
                   3,
                   "0.5",
                   "in.txt: num_IMF 3, Hurst_threshold 0.5",
                   {"No candidate IMFs", "0 of 3 windows found an IMF above the threshold"}},
        // Long enough for each trace to be drawn as a band.
        FigureCase{"long",
                   "in.txt",
                   [](const fs::path& p) { TextInput(p, RecordingLike(40000, 16000, 31)); },
                   5,
                   "0.5",
                   "in.txt: num_IMF 5, Hurst_threshold 0.5",
                   {"IMF 5"}},
        // The file name alone, its middle given way to an ellipsis.
        FigureCase{"long_path",
                   "recordings of the spring session/second day/"
                   "interview_with_the_second_speaker_in_the_small_room_take_three.txt",
                   [](const fs::path& p) { TextInput(p, TestSignal(4096)); },
                   6,
                   "0.5",
                   "interview_with_the_seco\u2026mall_room_take_three.txt: num_IMF 6, "
                   "Hurst_threshold 0.5",
                   {}},
        FigureCase{"sixteen_imfs",
                   "in.txt",
                   [](const fs::path& p) { TextInput(p, RecordingLike(9000, 8000, 32)); },
                   16,
                   "0.5",
                   "in.txt: num_IMF 16, Hurst_threshold 0.5",
                   {"IMF 4", "IMF 16"}},
        FigureCase{"threshold_above",
                   "in.txt",
                   [](const fs::path& p) { TextInput(p, RecordingLike(9000, 8000, 30)); },
                   7,
                   "3",
                   "in.txt: num_IMF 7, Hurst_threshold 3",
                   {"threshold 3 lies above the scale", "0 of 7 windows"}},
        FigureCase{"threshold_below",
                   "in.txt",
                   [](const fs::path& p) { TextInput(p, RecordingLike(9000, 8000, 30)); },
                   7,
                   "-1",
                   "in.txt: num_IMF 7, Hurst_threshold -1",
                   {"threshold -1 lies below the scale"}},
        // Every digit of the threshold, not the console's six.
        FigureCase{"threshold_digits",
                   "in.txt",
                   [](const fs::path& p) { TextInput(p, RecordingLike(9000, 8000, 30)); },
                   7,
                   "0.123456789",
                   "in.txt: num_IMF 7, Hurst_threshold 0.123456789",
                   {"threshold 0.123456789: dashed line"}},
        FigureCase{"saturating_tail",
                   "loud.wav",
                   WriteLoudTail,
                   6,
                   "0.5",
                   "loud.wav: num_IMF 6, Hurst_threshold 0.5",
                   {"shaded: samples saturated at full scale", "full scale", "saturated: ",
                    "IMF (mean Hz)", "Spectra: 2048-sample Hann segments at 8000 Hz"}},
        // Bytes that are not UTF-8 are shown replaced, and the plotting
        // library reports nothing.
        FigureCase{"name_not_utf8",
                   "take\xff\xfe one\xc3.txt",
                   [](const fs::path& p) { TextInput(p, TestSignal(4096)); },
                   6,
                   "0.5",
                   "take\ufffd\ufffd one\ufffd.txt: num_IMF 6, Hurst_threshold 0.5",
                   {}}));

// The figure's text of a name.
TEST(FigureText, ReplacesWhatIsNotUtf8AndShortensInTheMiddle) {
  const struct {
    std::string text;
    std::size_t most;
    std::string shown;
  } cases[] = {
      {"plain.wav", 48, "plain.wav"},
      {"caf\xc3\xa9.wav", 48, "caf\xc3\xa9.wav"},  // two-byte characters stay
      {"a\xff"
       "b",
       48,
       "a\ufffd"
       "b"},
      {"cut\xe2\x82", 48, "cut\ufffd\ufffd"},      // a cut sequence, byte by byte
      {"\xc0\xaf", 48, "\ufffd\ufffd"},            // overlong
      {"\xed\xa0\x80", 48, "\ufffd\ufffd\ufffd"},  // a surrogate
      {"0123456789", 10, "0123456789"},
      {"0123456789a", 10,
       "0123\u2026"
       "6789a"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\u2026\xc3\xa9"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(FigureText(c.text, c.most), c.shown) << c.text;
}

}  // namespace
