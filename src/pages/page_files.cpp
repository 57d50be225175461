#include "pages/page_files.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <utility>

#include "signal_io/signal_files.hpp"

namespace vardel::detail {

// The script and the style, from src/pages/assets (embedded at build time,
// so that an installed program needs no file beside it).
extern const char kPageScriptText[];
extern const char kPageStyleText[];

std::vector<std::string> PageFileNames() { return {kPageFile, kPageScriptFile, kPageStyleFile}; }

std::vector<std::string> PageAssetNames() { return {kPageScriptFile, kPageStyleFile}; }

std::string_view PageAsset(std::string_view name) {
  if (name == kPageScriptFile) return kPageScriptText;
  if (name == kPageStyleFile) return kPageStyleText;
  return {};
}

WarningRecorder::WarningRecorder(std::ostream& target, std::string prefix)
    : target_(target.rdbuf()), prefix_(std::move(prefix)) {}

std::vector<std::string> WarningRecorder::warnings() const {
  const std::lock_guard lock(mutex_);
  return warnings_;
}

void WarningRecorder::Keep(const char* text, std::streamsize count) {
  const std::lock_guard lock(mutex_);
  for (std::streamsize i = 0; i < count; ++i) {
    if (text[i] != '\n') {
      line_ += text[i];
      continue;
    }
    if (line_.starts_with(prefix_)) warnings_.push_back(line_.substr(prefix_.size()));
    line_.clear();
  }
}

WarningRecorder::int_type WarningRecorder::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char character = traits_type::to_char_type(c);
  Keep(&character, 1);
  return target_->sputc(character);
}

std::streamsize WarningRecorder::xsputn(const char* text, std::streamsize count) {
  Keep(text, count);
  return target_->sputn(text, count);
}

int WarningRecorder::sync() { return target_->pubsync(); }

void JsonText::Separate() {
  if (!first_) text_ += ',';
  first_ = false;
}

JsonText& JsonText::BeginObject() {
  Separate();
  text_ += '{';
  first_ = true;
  return *this;
}

JsonText& JsonText::EndObject() {
  text_ += '}';
  first_ = false;
  return *this;
}

JsonText& JsonText::BeginArray() {
  Separate();
  text_ += '[';
  first_ = true;
  return *this;
}

JsonText& JsonText::EndArray() {
  text_ += ']';
  first_ = false;
  return *this;
}

JsonText& JsonText::Key(std::string_view key) {
  String(key);
  text_ += ':';
  first_ = true;  // the value follows without a comma
  return *this;
}

JsonText& JsonText::String(std::string_view value) {
  Separate();
  text_ += '"';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text_ += '\\';
      text_ += c;
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      text_ += escaped;
    } else {
      text_ += c;
    }
  }
  text_ += '"';
  return *this;
}

JsonText& JsonText::Number(double value) {
  Separate();
  if (!std::isfinite(value)) {
    text_ += "null";
    return *this;
  }
  char number[32];
  std::snprintf(number, sizeof number, "%.6g", value);
  text_ += number;
  return *this;
}

JsonText& JsonText::Integer(int64_t value) {
  Separate();
  text_ += std::to_string(value);
  return *this;
}

JsonText& JsonText::Bool(bool value) {
  Separate();
  text_ += value ? "true" : "false";
  return *this;
}

JsonText& JsonText::Numbers(std::span<const double> values) {
  BeginArray();
  for (const double v : values) Number(v);
  return EndArray();
}

JsonText& JsonText::Numbers(std::span<const float> values) {
  BeginArray();
  for (const float v : values) Number(v);
  return EndArray();
}

JsonText& JsonText::Integers(std::span<const int32_t> values) {
  BeginArray();
  for (const int32_t v : values) Integer(v);
  return EndArray();
}

JsonText& JsonText::Raw(std::string_view json) {
  Separate();
  text_ += json;
  return *this;
}

JsonText& JsonText::Run(const PageRun& run) {
  const auto entries = [this](std::string_view key, const std::vector<PageEntry>& list) {
    Key(key).BeginArray();
    for (const PageEntry& entry : list)
      BeginArray().String(entry.name).String(entry.value).EndArray();
    EndArray();
  };
  entries("settings", run.settings);
  entries("options", run.options);
  Key("warnings").BeginArray();
  for (const std::string& warning : run.warnings) String(warning);
  return EndArray();
}

Envelope EnvelopeOf(std::span<const double> interleaved, int32_t channels, int32_t channel,
                    int32_t columns) {
  const auto stride = static_cast<std::size_t>(std::max(channels, 1));
  const std::size_t frames = interleaved.size() / stride;
  const auto count = static_cast<std::size_t>(std::max(columns, 1));
  Envelope envelope;
  envelope.low.assign(count, 0.0F);
  envelope.high.assign(count, 0.0F);
  for (std::size_t c = 0; c < count; ++c) {
    std::size_t first = c * frames / count;
    std::size_t last = (c + 1) * frames / count;
    // Fewer samples than columns: a column between two samples shows the
    // one at its start, not a gap at 0.
    if (first == last && frames > 0) {
      first = std::min(first, frames - 1);
      last = first + 1;
    }
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (std::size_t f = first; f < last; ++f) {
      const double x = interleaved[f * stride + static_cast<std::size_t>(channel)];
      if (x != x) continue;
      low = std::min(low, x);
      high = std::max(high, x);
    }
    if (low <= high) {
      envelope.low[c] = static_cast<float>(low);
      envelope.high[c] = static_cast<float>(high);
    }
  }
  return envelope;
}

void AddEnvelope(JsonText& json, const Envelope& envelope) {
  json.BeginObject();
  json.Key("low").Numbers(std::span<const float>(envelope.low));
  json.Key("high").Numbers(std::span<const float>(envelope.high));
  json.EndObject();
}

vardel::StreamInfo ListeningDescription(int32_t samplerate, int32_t channels) {
  vardel::StreamInfo description;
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

bool WriteListeningCopy(const PendingFile& file, const std::string& name,
                        std::span<const double> interleaved, int32_t samplerate, int32_t channels,
                        vardel::Error& error) {
  std::optional<OutputSoundFile> sound =
      ValueOr(OutputSoundFile::Into(file, name, ListeningDescription(samplerate, channels)), error);
  if (!sound) return false;
  const auto frames = static_cast<int64_t>(interleaved.size() / static_cast<std::size_t>(channels));
  const auto width = static_cast<std::size_t>(channels);
  const FrameSource source = [interleaved, width](int64_t first, std::span<double> chunk) {
    std::copy_n(interleaved.begin() + static_cast<std::ptrdiff_t>(first * width), chunk.size(),
                chunk.begin());
  };
  if (!Passed(WriteSignalInChunks(*sound, frames, source), error)) {
    if (WriteReason(error).empty()) error = Fault("", "cannot write the file");
    return false;
  }
  return true;
}

bool WriteTextFile(const PendingFile& file, std::string_view text, vardel::Error& error) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(file.fd(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = SystemFault("cannot write", wrote < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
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

// In-place iterative radix-2 transform of `x` (its size a power of two).
void Transform(std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = -2.0 * M_PI / static_cast<double>(length);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += length) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + length / 2] * w;
        x[i + k] = u + v;
        x[i + k + length / 2] = u - v;
        w *= step;
      }
    }
  }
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

std::vector<PageEntry> MethodOptionEntries(const vardel::MethodOptions& method) {
  std::vector<PageEntry> entries;
  if (method.dither.rms != 0.0) {
    entries.push_back({"--dither", vardel::ThresholdText(method.dither.rms)});
    entries.push_back({"--seed", std::to_string(method.dither.seed)});
  }
  if (method.crossfade != 0) entries.push_back({"--crossfade", std::to_string(method.crossfade)});
  if (!method.keep_residue) entries.push_back({"--drop-residue", "the residue taken out"});
  return entries;
}

bool WritePage(StagedFolder& folder, std::string_view title, const JsonText& data,
               vardel::Error& error) {
  const std::string page = PageText(title, data.text());
  // Each file waits closed once written, so that the page holds open
  // only the file it writes.
  if (!WriteTextFile(folder.File(kPageFile), page, error) || !folder.Finished(kPageFile, error)) {
    return false;
  }
  for (const std::string& name : PageAssetNames()) {
    if (!WriteTextFile(folder.File(name), PageAsset(name), error) ||
        !folder.Finished(name, error)) {
      return false;
    }
  }
  return true;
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
    Transform(segment);
    for (std::size_t k = 0; k <= kLength / 2; ++k) {
      const double power = std::norm(segment[k]);
      total += power;
      if (k < last_bin) below += power;
    }
    if (signal.size() < kLength) break;
  }
  return total > 0.0 ? below / total : std::numeric_limits<double>::quiet_NaN();
}

double RootMeanSquare(std::span<const double> signal) {
  if (signal.empty()) return 0.0;
  double sum = 0.0;
  for (const double x : signal) sum += x * x;
  return std::sqrt(sum / static_cast<double>(signal.size()));
}

}  // namespace vardel::detail
