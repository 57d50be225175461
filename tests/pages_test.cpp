// The listening pages' common parts: the reduced waveforms against every
// sample, the page's data as text a <script> element can hold, the energy
// share below a frequency on tones whose answer is known, and the listening
// copies as libsndfile reads them back.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "pages/page_files.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::TempDir;

// Every column against the lowest and highest of its samples, found by a
// plain scan; NaN passed over; fewer samples than columns included.
TEST(PageEnvelope, EachColumnHoldsItsSamplesLowestAndHighest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::size_t frames : {std::size_t{5}, std::size_t{1200}, std::size_t{12345}}) {
    for (const int32_t channels : {1, 2}) {
      std::vector<double> interleaved(frames * static_cast<std::size_t>(channels));
      for (std::size_t i = 0; i < interleaved.size(); ++i) {
        interleaved[i] = std::sin(0.37 * static_cast<double>(i)) * static_cast<double>(i % 7);
      }
      interleaved[0] = nan;
      const int32_t channel = channels - 1;
      const Envelope envelope = EnvelopeOf(interleaved, channels, channel, 1200);
      ASSERT_EQ(envelope.low.size(), 1200U);
      for (std::size_t c = 0; c < 1200; ++c) {
        std::size_t first = c * frames / 1200;
        std::size_t last = (c + 1) * frames / 1200;
        if (first == last) last = (first = std::min(first, frames - 1)) + 1;
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (std::size_t f = first; f < last; ++f) {
          const double x = interleaved[f * static_cast<std::size_t>(channels) +
                                       static_cast<std::size_t>(channel)];
          if (std::isnan(x)) continue;
          low = std::min(low, x);
          high = std::max(high, x);
        }
        if (low > high) low = high = 0.0;  // a column of NaN alone
        EXPECT_EQ(envelope.low[c], static_cast<float>(low)) << frames << " frames, column " << c;
        EXPECT_EQ(envelope.high[c], static_cast<float>(high)) << frames << " frames, column " << c;
      }
    }
  }
}

TEST(PageData, TextCanSitInAScriptElement) {
  JsonText json;
  json.BeginObject();
  json.Key("name").String("a \"b\" </script><!-- & \\ \n\t\x01");
  json.Key("values").Numbers(std::vector<double>{1.5, std::numeric_limits<double>::quiet_NaN(),
                                                 -std::numeric_limits<double>::infinity(), 1e-7});
  json.Key("empty").BeginArray().EndArray();
  json.EndObject();
  EXPECT_EQ(json.text(),
            "{\"name\":\"a \\\"b\\\" \\u003c/script\\u003e\\u003c!-- \\u0026 \\\\ \\u000a\\u0009"
            "\\u0001\",\"values\":[1.5,null,null,1e-07],\"empty\":[]}");
  const std::string page = PageText("a <b> & \"c\"", json.text());
  // The data ends only where the page ends it.
  EXPECT_EQ(page.find("</script>"), page.find(json.text()) + json.text().size());
  EXPECT_NE(page.find("<title>a &lt;b&gt; &amp; &quot;c&quot;</title>"), std::string::npos);
}

// Standard error through the recorder: every byte passes on, as written;
// the lines with the prefix are kept, also when written in pieces, and a
// line not ended yet is not.
TEST(PageWarnings, RecorderPassesEverythingOnAndKeepsTheWarnings) {
  std::ostringstream err;
  WarningRecorder recorder(err, "prog: warning: ");
  std::ostream recorded(&recorder);
  recorded << "prog: warning: one\n"
           << "prog: something else\n";
  recorded << "prog: warn"
           << "ing: two, " << 2 << '\n'
           << std::flush;
  recorded << "  prog: warning: not at the start\nprog: warning: unfinished";
  EXPECT_EQ(err.str(),
            "prog: warning: one\nprog: something else\nprog: warning: two, 2\n"
            "  prog: warning: not at the start\nprog: warning: unfinished");
  EXPECT_EQ(recorder.warnings(), (std::vector<std::string>{"one", "two, 2"}));
}

// Tones whose share below 100 Hz is known: all of it, none of it, half.
TEST(PageFigures, EnergyShareBelowOnTones) {
  const double rate = 8000.0;
  const auto tone = [rate](double frequency, std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate);
    }
    return x;
  };
  struct Case {
    const char* name;
    std::vector<double> signal;
    double share;
    double tolerance;
  };
  std::vector<double> mix = tone(30.0, 40000);
  const std::vector<double> high = tone(1000.0, 40000);
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += high[i];
  const std::vector<Case> cases = {
      {"30 Hz", tone(30.0, 40000), 1.0, 1e-9},
      {"1 kHz", tone(1000.0, 40000), 0.0, 1e-9},
      {"30 Hz and 1 kHz", mix, 0.5, 0.01},
      {"30 Hz, shorter than a segment", tone(30.0, 3000), 1.0, 1e-4},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(EnergyShareBelow(c.signal, rate, 100.0), c.share, c.tolerance) << c.name;
  }
  EXPECT_TRUE(std::isnan(EnergyShareBelow(std::vector<double>(9000, 0.0), rate, 100.0)));
  EXPECT_DOUBLE_EQ(RootMeanSquare(std::vector<double>{3.0, -4.0}), std::sqrt(12.5));
}

// A listening copy holds each sample as the nearest float, at its rate and
// channel count; only 16-bit and float WAVs count as playable as they are.
TEST(PageSounds, ListeningCopyHoldsFloatsAtTheRate) {
  TempDir dir;
  const std::vector<double> interleaved = {0.1, -0.2, 1.0 / 3.0, 2.5, -1e-30, 0.0};
  vardel::Error error;
  const std::string path = (dir / "copy.wav").string();
  std::optional<PendingFile> file = ValueOr(PendingFile::Create(path, 0644), error);
  ASSERT_TRUE(file) << WriteReason(error);
  ASSERT_TRUE(WriteListeningCopy(*file, "copy.wav", interleaved, 11025, 2, error))
      << WriteReason(error);
  ASSERT_TRUE(Passed(file->Commit(), error)) << WriteReason(error);
  SF_INFO info{};
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.samplerate, 11025);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 3);
  std::vector<float> back(6);
  EXPECT_EQ(sf_read_float(sound, back.data(), 6), 6);
  sf_close(sound);
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i], static_cast<float>(interleaved[i])) << "sample " << i;
  }
  struct Playable {
    int32_t format;
    bool plays;
  };
  for (const Playable& p : {Playable{SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
                            Playable{SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
                            Playable{SF_FORMAT_WAV | SF_FORMAT_DOUBLE, false},
                            Playable{SF_FORMAT_WAV | SF_FORMAT_PCM_24, false},
                            Playable{SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false}}) {
    EXPECT_EQ(PlaysInBrowsers(p.format), p.plays) << std::hex << p.format;
  }
}

}  // namespace
