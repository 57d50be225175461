/*
 * Builds a listening page's data and writes it with its assets into an output folder. JsonText
 * gathers the data as one string, EnvelopeOf reduces a signal to lows and highs that AddEnvelope
 * puts into it, and WarningRecorder keeps warnings that a PageRun can carry into JsonText::Run.
 * WritePage comes last, as it takes the finished text. Failures of the folder come back as Result
 * errors.
 */
#include "programs/page_writing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

std::vector<std::string> PageFileNames() {
  std::vector<std::string> names{vardel::kPageFile};
  const std::vector<std::string> assets = vardel::PageAssetNames();
  names.insert(names.end(), assets.begin(), assets.end());
  return names;
}

// Takes the buffer `target` has at this moment, so the recorder can later be set as that stream's
// own buffer without passing text back to itself. The buffer must outlive the recorder.
WarningRecorder::WarningRecorder(std::ostream& target, std::string prefix)
    : target_(target.rdbuf()), prefix_(std::move(prefix)) {}

std::vector<std::string> WarningRecorder::warnings() const {
  const std::lock_guard lock(mutex_);
  return warnings_;
}

// A line may arrive in several writes, so its start waits in line_ until the newline comes; only
// then is the prefix tested. With the prefix "p: warning: ", the writes "p: warn" and "ing: low\n"
// give the one warning "low".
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

// One flag serves any nesting: Begin calls set it for the first element, and End calls clear it,
// because the closed object or array is itself an element of the one around it. In [1,[2],3] the
// inner array and the 3 get a comma, the 1 and the 2 none.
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

// Writes members only, so the caller must have an object open.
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
  // The division leaves out a last frame that is not complete.
  const std::size_t frames = interleaved.size() / stride;
  const auto count = static_cast<std::size_t>(std::max(columns, 1));
  Envelope envelope;
  envelope.low.assign(count, 0.0F);
  envelope.high.assign(count, 0.0F);
  for (std::size_t c = 0; c < count; ++c) {
    // Whole-number division makes the columns meet without gap or overlap: 10 frames in 4 columns
    // give 0-2, 2-5, 5-7 and 7-10, each end excluded. 3 frames in 6 columns give column 2 the
    // empty range 1-1, which is then widened to sample 1.
    std::size_t first = c * frames / count;
    std::size_t last = (c + 1) * frames / count;
    // Fewer samples than columns: a column between two samples shows the
    // one at its start, not a gap at 0.
    if (first == last && frames > 0) {
      first = std::min(first, frames - 1);
      last = first + 1;
    }
    // Starting with low above high marks a column without a usable sample: if all are NaN, or
    // there are no frames, the test after the loop fails and the column stays 0, 0.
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

// NaN is not passed over here, unlike in EnvelopeOf: one such sample makes the result NaN.
double RootMeanSquare(std::span<const double> signal) {
  if (signal.empty()) return 0.0;
  double sum = 0.0;
  for (const double x : signal) sum += x * x;
  return std::sqrt(sum / static_cast<double>(signal.size()));
}

vardel::Result<bool> WriteListeningCopy(vardel::OutputFolder& folder, const std::string& name,
                                        std::span<const double> interleaved, int32_t samplerate,
                                        int32_t channels) {
  vardel::Result<int64_t> written =
      folder.WriteSound(name, vardel::ListeningInfo(samplerate, channels), interleaved);
  if (!written) return written.error();
  return true;
}

vardel::Result<bool> WritePage(vardel::OutputFolder& folder, std::string_view title,
                               const JsonText& data) {
  // Each file waits closed once written, so that the page holds open only
  // the file it writes.
  if (vardel::Result<bool> page =
          folder.WriteText(vardel::kPageFile, vardel::PageText(title, data.text()));
      !page) {
    return page;
  }
  // The first failure ends the writing; files written before it are not removed here.
  for (const std::string& name : vardel::PageAssetNames()) {
    if (vardel::Result<bool> asset = folder.WriteText(name, vardel::PageAsset(name)); !asset) {
      return asset;
    }
  }
  return true;
}
