// The listening pages' fixed parts (include/vardel/pages.hpp): the page's
// HTML, its embedded script and style, the listening format, and the energy
// share below a frequency.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <utility>

#include "fourier/transform.hpp"
#include "vardel/pages.hpp"
#include "vardel/vardel.hpp"

namespace vardel::detail {

// The script and the style, from src/pages/assets (embedded at build time,
// so that an installed program needs no file beside it).
extern const char kPageScriptText[];
extern const char kPageStyleText[];

}  // namespace vardel::detail

namespace vardel {

namespace {

constexpr const char* kPageScriptFile = "page.js";
constexpr const char* kPageStyleFile = "page.css";

}  // namespace

std::vector<std::string> PageAssetNames() { return {kPageScriptFile, kPageStyleFile}; }

std::string_view PageAsset(std::string_view name) {
  if (name == kPageScriptFile) return detail::kPageScriptText;
  if (name == kPageStyleFile) return detail::kPageStyleText;
  return {};
}

StreamInfo ListeningInfo(int32_t samplerate, int32_t channels) {
  StreamInfo description;
  description.samplerate = samplerate;
  description.channels = channels;
  description.format = (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_FLOAT;
  return description;
}

bool PlaysInBrowsers(int32_t format) {
  const int32_t subtype = format & SF_FORMAT_SUBMASK;
  return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
         (subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_FLOAT);
}

namespace {

// The page's text as HTML.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string PageText(std::string_view title, std::string_view data) {
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>" + Escaped(title) + "</title>\n";
  // No icon: the browser would otherwise ask for favicon.ico.
  page += "<link rel=\"icon\" href=\"data:,\">\n";
  page += "<link rel=\"stylesheet\" href=\"page.css\">\n</head>\n<body>\n";
  page +=
      "<noscript>This page draws itself with JavaScript; the sound files beside it play in any "
      "player.</noscript>\n";
  page += "<script type=\"application/json\" id=\"vardel-data\">";
  page += data;
  page += "</script>\n<script src=\"page.js\"></script>\n</body>\n</html>\n";
  return page;
}

double EnergyShareBelow(std::span<const double> signal, double samplerate, double frequency) {
  constexpr std::size_t kLength = 8192;
  // A signal shorter than a segment is windowed over its own length and
  // padded with zeros, so that the window's edges fall on its own.
  const std::size_t windowed = std::max<std::size_t>(std::min(signal.size(), kLength), 1);
  std::vector<double> window(kLength, 0.0);
  for (std::size_t i = 0; i < windowed; ++i) {
    window[i] =
        0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(windowed));
  }
  std::vector<std::complex<double>> segment(kLength);
  double below = 0.0;
  double total = 0.0;
  const std::size_t last_bin = std::min<std::size_t>(
      kLength / 2, static_cast<std::size_t>(std::ceil(frequency * kLength / samplerate)));
  for (std::size_t start = 0; start == 0 || start + kLength <= signal.size();
       start += kLength / 2) {
    for (std::size_t i = 0; i < kLength; ++i) {
      const double x = start + i < signal.size() ? signal[start + i] : 0.0;
      segment[i] = {x == x ? x * window[i] : 0.0, 0.0};
    }
    detail::Transform(segment, detail::Twiddles::by_recurrence);
    for (std::size_t k = 0; k <= kLength / 2; ++k) {
      const double power = std::norm(segment[k]);
      total += power;
      if (k < last_bin) below += power;
    }
    if (signal.size() < kLength) break;
  }
  return total > 0.0 ? below / total : std::numeric_limits<double>::quiet_NaN();
}

std::vector<PageEntry> MethodOptionEntries(const MethodOptions& method) {
  std::vector<PageEntry> entries;
  if (method.dither.rms != 0.0) {
    entries.push_back({"--dither", ThresholdText(method.dither.rms)});
    entries.push_back({"--seed", std::to_string(method.dither.seed)});
  }
  if (method.crossfade != 0) entries.push_back({"--crossfade", std::to_string(method.crossfade)});
  if (!method.keep_residue) entries.push_back({"--drop-residue", "the residue taken out"});
  return entries;
}

}  // namespace vardel
