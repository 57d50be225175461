// Shared pieces of the vardel-inspect tests: running it, the tables and
// files it writes read back, and the inputs the runs are given.
#pragma once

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

namespace vardel_test::inspect {

// What every vardel-inspect test file calls, by its short name.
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

// VARDEL_INSPECT_BINARY is a macro that the build must define. Without `limits`, the default
// values of ProcessLimits hold.
inline ProcessResult RunInspectBinary(const std::vector<std::string>& args, const fs::path& cwd,
                                      const vardel_test::ProcessLimits& limits = {}) {
  return RunProcess(VARDEL_INSPECT_BINARY, args, cwd, limits);
}

// Something like a recording of speech: syllables of a voiced sound with a
// drifting pitch, pauses, and coloured background noise under it all.
inline std::vector<double> RecordingLike(std::size_t count, double samplerate, uint64_t seed) {
  // One seed gives one sequence, so a failing run can be repeated. The engine is fixed by the C++
  // standard, but normal_distribution is not: another standard library may give other samples.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss;
  std::vector<double> x(count);
  double phase = 0.0;
  double rumble = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / samplerate;
    // At 2.7 Hz a cycle lasts about 370 ms. The positive half is a syllable of some 185 ms and the
    // negative half a pause as long.
    const double syllable = std::sin(2 * std::numbers::pi * 2.7 * t);
    const double envelope =
        syllable > 0 ? syllable * syllable * (0.6 + 0.4 * std::sin(1.9 * t)) : 0;
    // The phase is summed step by step, because the pitch moves between 95 and 165 Hz; sin(2 pi f
    // t) with a changing f would bend the pitch.
    phase += 2 * std::numbers::pi * (130.0 + 35.0 * std::sin(2 * std::numbers::pi * 0.6 * t)) /
             samplerate;
    double voiced = 0.0;
    for (int h = 1; h <= 5; ++h) voiced += std::sin(h * phase) / h;
    // A one-pole low-pass filter: the noise settles at a standard deviation of 0.02 / sqrt(1 -
    // 0.995^2), about 0.2. This draw comes before the white noise's draw below, and swapping them
    // would change the signal of every seed.
    rumble = 0.995 * rumble + 0.02 * gauss(rng);
    x[i] = 0.5 * envelope * voiced + rumble + 0.01 * gauss(rng);
  }
  return x;
}

// Empty fields in the middle are kept, but one after a last separator is not: "a,,b" gives three
// fields, "a,b," gives two, and an empty text gives none. So a file's final newline adds no empty
// line.
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

// One data line of windows.csv. `exponents` takes the columns between the first three and the last
// two, however many the header names.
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

// An empty file gives an empty header and no rows. A line of the wrong width fails the test but is
// skipped, so the later lines are still read and `rows` may be shorter than the file.
inline WindowsCsv ReadWindowsCsv(const fs::path& path) {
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
    // With 13 fields this takes 3 to 10, eight exponents. Adding 2 on the left avoids a
    // subtraction that could wrap around in unsigned arithmetic.
    for (std::size_t f = 3; f + 2 < fields.size(); ++f) {
      // strtod reads "nan" and "inf" too, and does not throw on a value out of range as std::stod
      // would.
      row.exponents.push_back(std::strtod(fields[f].c_str(), nullptr));
    }
    row.cut_imf = std::stoi(fields[fields.size() - 2]);
    row.hit = fields.back() == "1";
    csv.rows.push_back(row);
  }
  return csv;
}

// A file that cannot be read gives no channels and leaves `description` as it was; the reader's
// messages are dropped, so callers should check for an empty result.
inline std::vector<std::vector<double>> ReadChannels(const fs::path& path,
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
inline std::vector<double> RebuildWithCuts(const std::vector<std::vector<double>>& imfs_and_residue,
                                           const std::vector<int32_t>& cuts) {
  // The last row is the residue, which stays whatever the cuts are. `cuts` must hold at least one
  // entry, as its last one also serves the tail.
  std::vector<double> output = imfs_and_residue.back();
  const auto count = static_cast<int32_t>(output.size());
  const auto add_rows = [&](int32_t cut_imf, int32_t from, int32_t to) {
    for (int32_t s = from; s < to; ++s) {
      double v = output[s];
      // Cut IMFs count from 1: a cut of 4 adds rows 0, 1 and 2, and a cut of 1 adds none. The sum
      // starts at the residue and goes up the rows; another order could round differently and
      // break a comparison bit for bit.
      for (int32_t r = 0; r < cut_imf - 1; ++r) v = v + imfs_and_residue[r][s];
      output[s] = v;
    }
  };
  const auto windows = static_cast<int32_t>(cuts.size());
  for (int32_t w = 0; w < windows; ++w) add_rows(cuts[w], w * 1024, w * 1024 + 1024);
  // With 3072 samples and two cuts, the loop fills 0 to 2047 and this call 2048 to 3071 with the
  // second cut.
  add_rows(cuts.back(), windows * 1024, count);
  return output;
}

// Lines of `text` that start with `prefix`, without it.
inline std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : Split(text, '\n')) {
    // Searching backwards from position 0 can match only at the start of the line.
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// Overlapping matches count, since the search resumes one character on: "aa" is found twice in
// "aaa".
inline int32_t Occurrences(const std::string& text, const std::string& part) {
  int32_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Default stream formatting, six significant digits: 0.1234567 becomes "0.123457".
inline std::string Printed(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The characters of an SVG's text elements, character references decoded
// into UTF-8, one string per element.
inline std::vector<std::string> SvgTexts(const std::string& svg) {
  std::vector<std::string> texts;
  for (std::size_t at = svg.find("<text"); at != std::string::npos;
       at = svg.find("<text", at + 1)) {
    const std::size_t end = svg.find("</text>", at);
    std::string text;
    for (std::size_t i = svg.find('>', at) + 1; i < end; ++i) {
      // A tag nested in the element is skipped up to its closing bracket, so only its characters
      // are kept.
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
        // The loop's own increment then steps past the semicolon.
        i = semicolon;
      } else {
        text += svg[i];
      }
    }
    texts.push_back(text);
  }
  return texts;
}

inline void TextInput(const fs::path& path, const std::vector<double>& x) {
  WriteFile(path, AsText(x));
}

}  // namespace vardel_test::inspect
