// Whole runs of vardel-inspect beside Vardel on the same inputs: the cut
// rows it reports are the ones Vardel rebuilds with, its IMF file is the
// decomposition, its figure files open, and bad inputs and unusable output
// folders are refused as they should be, leaving nothing behind.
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
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "signals.hpp"
#include "sound_fixture.hpp"
#include "stage/rebuild.hpp"
#include "terminal_support.hpp"
#include "vardel/vardel.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::AsText;
using vardel_test::BitsEqual;
using vardel_test::Listing;
using vardel_test::ProcessResult;
using vardel_test::ReadText;
using vardel_test::RunProcess;
using vardel_test::RunVardelBinary;
using vardel_test::TempDir;
using vardel_test::TestSignal;
using vardel_test::WriteFile;
using vardel_test::WriteSoundFixture;
namespace fs = std::filesystem;
using Names = std::set<std::string>;

ProcessResult RunInspectBinary(const std::vector<std::string>& args, const fs::path& cwd,
                               const vardel_test::ProcessLimits& limits = {}) {
  return RunProcess(VARDEL_INSPECT_BINARY, args, cwd, limits);
}

// Something like a recording of speech: syllables of a voiced sound with a
// drifting pitch, pauses, and coloured background noise under it all.
std::vector<double> RecordingLike(std::size_t count, double samplerate, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss;
  std::vector<double> x(count);
  double phase = 0.0;
  double rumble = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / samplerate;
    const double syllable = std::sin(2 * std::numbers::pi * 2.7 * t);
    const double envelope =
        syllable > 0 ? syllable * syllable * (0.6 + 0.4 * std::sin(1.9 * t)) : 0;
    phase += 2 * std::numbers::pi * (130.0 + 35.0 * std::sin(2 * std::numbers::pi * 0.6 * t)) /
             samplerate;
    double voiced = 0.0;
    for (int h = 1; h <= 5; ++h) voiced += std::sin(h * phase) / h;
    rumble = 0.995 * rumble + 0.02 * gauss(rng);
    x[i] = 0.5 * envelope * voiced + rumble + 0.01 * gauss(rng);
  }
  return x;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

struct CsvWindow {
  int channel = 0;
  int32_t start = 0;
  int32_t end = 0;
  std::vector<double> exponents;
  int32_t cut_imf = 0;
  bool hit = false;
};

struct WindowsCsv {
  std::vector<std::string> header;
  std::vector<CsvWindow> rows;
};

WindowsCsv ReadWindowsCsv(const fs::path& path) {
  WindowsCsv csv;
  std::vector<std::string> lines = Split(ReadText(path), '\n');
  if (lines.empty()) return csv;
  csv.header = Split(lines[0], ',');
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const std::vector<std::string> fields = Split(lines[l], ',');
    if (fields.size() != csv.header.size()) {
      ADD_FAILURE() << "line " << l + 1 << " has " << fields.size() << " fields";
      continue;
    }
    CsvWindow row;
    row.channel = std::stoi(fields[0]);
    row.start = std::stoi(fields[1]);
    row.end = std::stoi(fields[2]);
    for (std::size_t f = 3; f + 2 < fields.size(); ++f) {
      row.exponents.push_back(std::strtod(fields[f].c_str(), nullptr));
    }
    row.cut_imf = std::stoi(fields[fields.size() - 2]);
    row.hit = fields.back() == "1";
    csv.rows.push_back(row);
  }
  return csv;
}

std::vector<std::vector<double>> ReadChannels(const fs::path& path,
                                              vardel::StreamInfo* description = nullptr) {
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> sound = ReadSignal(path.string(), out, err);
  if (!sound) return {};
  if (description) *description = sound->description;
  return SplitChannels(sound->samples, sound->description.channels);
}

// The rebuilt signal that `cuts` (one cut IMF per window, in order) give:
// the residue, with every window's rows before its cut added back over its
// first 1024 samples, and the last window's over the tail.
std::vector<double> RebuildWithCuts(const std::vector<std::vector<double>>& imfs_and_residue,
                                    const std::vector<int32_t>& cuts) {
  std::vector<double> output = imfs_and_residue.back();
  const auto count = static_cast<int32_t>(output.size());
  const auto add_rows = [&](int32_t cut_imf, int32_t from, int32_t to) {
    for (int32_t s = from; s < to; ++s) {
      double v = output[s];
      for (int32_t r = 0; r < cut_imf - 1; ++r) v = v + imfs_and_residue[r][s];
      output[s] = v;
    }
  };
  const auto windows = static_cast<int32_t>(cuts.size());
  for (int32_t w = 0; w < windows; ++w) add_rows(cuts[w], w * 1024, w * 1024 + 1024);
  add_rows(cuts.back(), windows * 1024, count);
  return output;
}

// Lines of `text` that start with `prefix`, without it.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : Split(text, '\n')) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

int32_t Occurrences(const std::string& text, const std::string& part) {
  int32_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string Printed(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// ----------------------------------------------- the cuts are Vardel's

struct CutCase {
  std::string name;
  std::string input;  // file name; ".wav" ones are written as 64-bit float WAV
  std::vector<std::vector<double>> channels;
  int32_t samplerate;
  int32_t num_imf;
  double threshold;
  bool nan_exponents = false;  // some window's exponent is not a number
};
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
  const ProcessResult vardel =
      RunVardelBinary({c.input, "out.wav", num_imf, threshold}, dir.path());
  ASSERT_EQ(vardel.status, 0) << vardel.err;
  const ProcessResult inspect =
      RunInspectBinary({c.input, num_imf, threshold, "report"}, dir.path());
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(inspect.err, "");

  const WindowsCsv csv = ReadWindowsCsv(dir / "report/windows.csv");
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

  std::size_t next_row = 0;
  std::set<int32_t> distinct_cuts;
  // Vardel warns of each NaN exponent it meets on the way to the cut.
  int32_t nan_warnings = 0;
  int32_t nan_exponents = 0;
  for (std::size_t ch = 0; ch < c.channels.size(); ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch + 1));
    const auto count = static_cast<int32_t>(c.channels[ch].size());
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
      bool above = false;
      for (std::size_t k = 0; k < row.exponents.size() && !above; ++k) {
        const double h = std::isnan(row.exponents[k]) ? 1.0 : row.exponents[k];
        above = h > c.threshold;
        if (above) cut_imf = 4 + static_cast<int32_t>(k);
      }
      EXPECT_EQ(row.cut_imf, cut_imf) << "window at " << row.start;
      EXPECT_EQ(row.hit, above) << "window at " << row.start;
      for (std::size_t k = 0; k < row.exponents.size(); ++k) {
        if (!std::isnan(row.exponents[k])) continue;
        ++nan_exponents;
        if (4 + static_cast<int32_t>(k) <= row.cut_imf) ++nan_warnings;
      }
      cuts.push_back(row.cut_imf);
      distinct_cuts.insert(row.cut_imf);
      if (row.hit) {
        ++hits;
        hit_sum += row.cut_imf;
      }
    }
    // The signal makes the walk choose: windows with and without a hit.
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, windows);

    EXPECT_EQ(Printed(hit_sum / hits), vardel_averages[ch]);
    EXPECT_EQ(inspect_averages[ch], vardel_averages[ch]);

    const std::string imfs_name =
        c.channels.size() > 1 ? "imfs_ch" + std::to_string(ch + 1) + ".wav" : "imfs.wav";
    const std::vector<std::vector<double>> imfs = ReadChannels(dir / "report" / imfs_name);
    ASSERT_EQ(imfs.size(), static_cast<std::size_t>(c.num_imf + 1));
    EXPECT_TRUE(BitsEqual(vardel_output[ch], RebuildWithCuts(imfs, cuts)));
  }
  EXPECT_EQ(next_row, csv.rows.size());
  EXPECT_GE(distinct_cuts.size(), 2u);  // and more than one cut IMF

  EXPECT_EQ(nan_exponents > 0, c.nan_exponents);
  EXPECT_EQ(Occurrences(vardel.out, "Atencao: ocorrencia de nan no calculo de H.\n"), nan_warnings);
  int32_t reported_nans = 0;
  for (const std::string& n : LinesAfter(inspect.out, "  NaN exponents: ")) {
    reported_nans += std::stoi(n);
  }
  EXPECT_EQ(reported_nans, nan_exponents);
  EXPECT_EQ(ReadText(dir / "report/windows.csv").find(",NaN,") != std::string::npos,
            c.nan_exponents);
}

std::vector<double> WithNaNAt(std::vector<double> x, std::size_t at) {
  x[at] = std::numeric_limits<double>::quiet_NaN();
  return x;
}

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

INSTANTIATE_TEST_SUITE_P(
    , ImfFile,
    ::testing::Values(
        ImfFileCase{"text", "in.txt", 0, 1, 0, 6},
        ImfFileCase{"pcm16_mono", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 5},
        ImfFileCase{"flac_stereo", "in.wav.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 11025, 4},
        ImfFileCase{"one_imf", "in.txt", 0, 1, 0, 1}));

// ------------------------------------------------------- the figure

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

// The characters of an SVG's text elements, character references decoded
// into UTF-8, one string per element.
std::vector<std::string> SvgTexts(const std::string& svg) {
  std::vector<std::string> texts;
  for (std::size_t at = svg.find("<text"); at != std::string::npos;
       at = svg.find("<text", at + 1)) {
    const std::size_t end = svg.find("</text>", at);
    std::string text;
    for (std::size_t i = svg.find('>', at) + 1; i < end; ++i) {
      if (svg[i] == '<') {
        i = svg.find('>', i);
      } else if (svg.compare(i, 3, "&#x") == 0) {
        const std::size_t semicolon = svg.find(';', i);
        const auto code =
            static_cast<char32_t>(std::stoul(svg.substr(i + 3, semicolon - i - 3), nullptr, 16));
        if (code < 0x80) {
          text += static_cast<char>(code);
        } else if (code < 0x800) {
          text += static_cast<char>(0xc0 | code >> 6);
          text += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
          text += static_cast<char>(0xe0 | code >> 12);
          text += static_cast<char>(0x80 | (code >> 6 & 0x3f));
          text += static_cast<char>(0x80 | (code & 0x3f));
        }
        i = semicolon;
      } else {
        text += svg[i];
      }
    }
    texts.push_back(text);
  }
  return texts;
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

void TextInput(const fs::path& path, const std::vector<double>& x) { WriteFile(path, AsText(x)); }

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

// ------------------------------------------------------------ refusals

struct RefusalCase {
  std::string name;
  std::string input;
  std::string num_imf;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

void PrepareInputs(const fs::path& dir) {
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  WriteFile(dir / "bad.txt", "0.5 0.25\n1,5\n");
  WriteFile(dir / "short.txt", AsText(TestSignal(2047)));
  fs::create_directory(dir / "folder");
}

// The input and num_IMF are refused as Vardel refuses them, before the
// output folder is made.
TEST_P(Refusal, IsVardelsOwnAndLeavesNothing) {
  const RefusalCase& c = GetParam();
  TempDir vardel_dir;
  PrepareInputs(vardel_dir.path());
  const ProcessResult vardel =
      RunVardelBinary({c.input, "out.wav", c.num_imf, "0.5"}, vardel_dir.path());
  ASSERT_EQ(vardel.status, 1);

  TempDir dir;
  PrepareInputs(dir.path());
  const Names before = Listing(dir.path());
  const ProcessResult run = RunInspectBinary({c.input, c.num_imf, "0.5", "report"}, dir.path());
  EXPECT_EQ(run.status, 1);
  // The same line under its own name.
  std::string vardel_err = vardel.err;
  if (vardel_err.rfind("Vardel: ", 0) == 0) vardel_err.replace(0, 8, "vardel-inspect: ");
  EXPECT_EQ(run.err, vardel_err);
  // Vardel names its files before it finds the signal too short.
  std::string vardel_out = vardel.out;
  if (vardel_out.rfind("Arquivo de entrada: ", 0) == 0) {
    for (int line = 0; line < 2; ++line) vardel_out.erase(0, vardel_out.find('\n') + 1);
  }
  EXPECT_EQ(run.out, vardel_out);
  EXPECT_EQ(Listing(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(, Refusal,
                         ::testing::Values(RefusalCase{"missing_text", "missing.txt", "6"},
                                           RefusalCase{"missing_sound", "missing.wav", "6"},
                                           RefusalCase{"text_with_a_sound_name", "in.txt.wav", "6"},
                                           RefusalCase{"folder_as_text", "folder", "6"},
                                           RefusalCase{"token_not_a_number", "bad.txt", "6"},
                                           RefusalCase{"too_short", "short.txt", "6"},
                                           RefusalCase{"negative_num_imf", "in.txt", "-1"},
                                           RefusalCase{"num_imf_beyond_32_bits", "in.txt",
                                                       "4294967300"}));

TEST(InspectArguments, NoneGiveTheUsageAndAWrongCountIsRefused) {
  TempDir dir;
  const ProcessResult usage = RunInspectBinary({}, dir.path());
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out.rfind("usage: vardel-inspect INPUT NUM_IMF HURST_THRESHOLD OUTPUT_DIR\n", 0),
            0u);
  EXPECT_EQ(usage.err, "");

  const ProcessResult three = RunInspectBinary({"in.txt", "6", "0.5"}, dir.path());
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.out, "");
  EXPECT_EQ(three.err.rfind("vardel-inspect: 4 arguments expected, 3 given\nusage: ", 0), 0u);
  EXPECT_TRUE(Listing(dir.path()).empty());
}

TEST(InspectArguments, HelpAndVersionAloneEndWellAndOtherwiseCountAsArguments) {
  TempDir dir;
  const ProcessResult none = RunInspectBinary({}, dir.path());
  const ProcessResult help = RunInspectBinary({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, none.out);
  EXPECT_EQ(help.err, "");

  const ProcessResult version = RunInspectBinary({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vardel-inspect ") + VARDEL_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  // Beside other arguments, or misspelt, they are arguments like any.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help", "6"}, std::vector<std::string>{"-help"},
        std::vector<std::string>{"--version", "6", "0.5"}}) {
    const ProcessResult run = RunInspectBinary(args, dir.path());
    EXPECT_EQ(run.status, 1) << args.front();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vardel-inspect: 4 arguments expected, ", 0), 0u) << run.err;
  }
  EXPECT_TRUE(Listing(dir.path()).empty());
}

// Every path under `root` with the bytes of each file.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    tree[name] = entry.is_regular_file() ? ReadText(entry.path()) : "(folder)";
  }
  return tree;
}

struct FolderTrap {
  std::string name;
  std::string output_dir;
  void (*prepare)(const fs::path& dir);
  std::optional<rlim_t> file_size;  // a limit that the writing of the IMFs meets
};
void PrintTo(const FolderTrap& c, std::ostream* os) { *os << c.name; }

class UnusableOutput : public ::testing::TestWithParam<FolderTrap> {};

TEST_P(UnusableOutput, IsRefusedInOneLineAndLeavesEverythingAsItWas) {
  const FolderTrap& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(RecordingLike(6000, 8000, 40)));
  c.prepare(dir.path());
  const auto before = Tree(dir.path());
  const ProcessResult run = RunInspectBinary(
      {"in.txt", "6", "0.5", c.output_dir}, dir.path(),
      {.file_size = c.file_size, .address_space = std::nullopt, .timeout_seconds = 120});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("vardel-inspect: " + c.output_dir, 0), 0u) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(Tree(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    , UnusableOutput,
    ::testing::Values(FolderTrap{"a_file", "report",
                                 [](const fs::path& dir) { WriteFile(dir / "report", "a file"); },
                                 std::nullopt},
                      FolderTrap{"below_a_file", "file/report",
                                 [](const fs::path& dir) { WriteFile(dir / "file", "a file"); },
                                 std::nullopt},
                      FolderTrap{"a_name_taken_by_a_folder", "report",
                                 [](const fs::path& dir) {
                                   fs::create_directories(dir / "report/imfs.wav");
                                   WriteFile(dir / "report/windows.csv", "an older table");
                                 },
                                 std::nullopt},
                      FolderTrap{"full_while_new", "new/report", [](const fs::path&) {}, 100000},
                      // Room for the IMFs but not for the vector figure, which PLplot
                      // writes without telling of the failure.
                      FolderTrap{"full_at_the_figure", "report", [](const fs::path&) {}, 400000},
                      FolderTrap{"full_over_an_older_run", "report",
                                 [](const fs::path& dir) {
                                   fs::create_directory(dir / "report");
                                   WriteFile(dir / "report/windows.csv", "an older table");
                                   WriteFile(dir / "report/report.png", "an older picture");
                                 },
                                 100000}));

// ------------------------------------------------------- on a terminal

TEST(InspectOnTerminal, ShowsProgressOnStandardErrorAndLeavesStandardOutputAlone) {
  const std::vector<std::string> args{"in.txt", "5", "0.5", "report"};
  TempDir plain_dir;
  WriteFile(plain_dir / "in.txt", AsText(RecordingLike(6000, 8000, 50)));
  const ProcessResult plain = RunInspectBinary(args, plain_dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.err, "");

  TempDir dir;
  WriteFile(dir / "in.txt", AsText(RecordingLike(6000, 8000, 50)));
  const vardel_test::TerminalRun run = vardel_test::RunOnTerminal(
      VARDEL_INSPECT_BINARY, args, dir.path(), vardel_test::StdoutTo::file);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, plain.out);
  EXPECT_NE(run.terminal.find("IMF 1 of 5: sifting iteration 0 of 600, "), std::string::npos);
  EXPECT_NE(run.terminal.find("writing imfs.wav"), std::string::npos);
  EXPECT_EQ(vardel_test::Screen(run.terminal), std::vector<std::string>{""});
}

}  // namespace

namespace {

// The listening page's files of one channel decomposed into `imfs` IMFs.
Names ListeningPage(int imfs) {
  Names names{"index.html",          "page.css",          "page.js",
              "listen_input.wav",    "listen_output.wav", "listen_residue.wav",
              "listen_taken_out.wav"};
  for (int i = 1; i <= imfs; ++i) names.insert("listen_imf" + std::to_string(i) + ".wav");
  return names;
}

// Under an address-space limit that the decomposition fits in but the
// drawing may not (the font and image libraries met an exhausted memory with
// SIGSEGV, SIGTRAP or their own exit), each run ends by its own status,
// never by a signal: a figure that cannot be drawn is one line and status
// 1, and the IMF file and the windows table are put in place all the same.
TEST(InspectUnderAMemoryLimit, AFigureThatCannotBeDrawnLosesNoOtherFile) {
  if (vardel_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves terabytes";
  TempDir dir;
  WriteSoundFixture(dir / "in.wav", TestSignal(16384));
  int undrawn = 0;
  for (const rlim_t mib : {40, 60, 80, 100, 140, 200}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const std::string folder = "report" + std::to_string(mib);
    const ProcessResult run = RunInspectBinary(
        {"in.wav", "6", "0.5", folder}, dir.path(),
        {.file_size = std::nullopt, .address_space = mib * 1024 * 1024, .timeout_seconds = 120});
    ASSERT_EQ(run.signal, 0) << run.err;
    if (run.status == 1 && run.err.find("memory") != std::string::npos &&
        !fs::exists(dir / folder)) {
      continue;  // refused by the memory check itself, before any folder
    }
    if (run.status == 0) {
      Names all = ListeningPage(6);
      all.insert({"imfs.wav", "report.png", "report.svg", "windows.csv"});
      EXPECT_EQ(Listing(dir / folder), all);
      continue;
    }
    ++undrawn;
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string line =
        "vardel-inspect: " + folder + "/report.png and report.svg: cannot draw the figure: ";
    const std::size_t at = run.err.find(line);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("; the other files were written\n", at), std::string::npos) << run.err;
    Names kept = ListeningPage(6);
    kept.insert({"imfs.wav", "windows.csv"});
    EXPECT_EQ(Listing(dir / folder), kept);
    const std::string written = std::string("Written:\n  ")
                                    .append(folder)
                                    .append("/windows.csv\n  ")
                                    .append(folder)
                                    .append("/imfs.wav\n");
    EXPECT_NE(run.out.find(written), std::string::npos) << run.out;
  }
  EXPECT_GT(undrawn, 0) << "no limit met the drawing";
}

}  // namespace
