// What the programs' listening pages are built of, from the public library
// alone: the page's data as JSON text, the reduced waveforms, the warnings a
// run printed, the options as the page lists them, the listening copies and
// the page itself written into an output folder. The page's fixed parts are
// the library's (vardel/pages.hpp), which vardel-batch's pages share.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "vardel/output_folder.hpp"
#include "vardel/pages.hpp"
#include "vardel/vardel.hpp"

// index.html and the files beside it, as a run's folder lists them.
std::vector<std::string> PageFileNames();

// A program's standard error, passed on unchanged, that keeps the text of
// every line starting with `prefix` ("vardel-inspect: warning: "), so that
// the page lists the warnings a run printed, whichever part printed them.
class WarningRecorder : public std::streambuf {
 public:
  WarningRecorder(std::ostream& target, std::string prefix);
  // The warnings so far, without the prefix, in the order printed.
  std::vector<std::string> warnings() const;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  void Keep(const char* text, std::streamsize count);
  std::streambuf* target_;
  std::string prefix_;
  std::string line_;
  std::vector<std::string> warnings_;
  mutable std::mutex mutex_;
};

using vardel::PageEntry;

// What a page says about its run, whatever the program: the settings, the
// options given (each by name) and every warning the run gave, as text.
struct PageRun {
  std::vector<PageEntry> settings;
  std::vector<PageEntry> options;
  std::vector<std::string> warnings;
};

using vardel::MethodOptionEntries;

// JSON text built in order; strings escaped so that the text can sit in a
// <script> element ('<' and '>' written as \u003c and \u003e), and numbers
// that are not finite written as null.
class JsonText {
 public:
  JsonText& BeginObject();
  JsonText& EndObject();
  JsonText& BeginArray();
  JsonText& EndArray();
  // The key of the object member that follows.
  JsonText& Key(std::string_view key);
  JsonText& String(std::string_view value);
  // Six significant digits: the page draws and shows, it does not compute.
  JsonText& Number(double value);
  JsonText& Integer(int64_t value);
  JsonText& Bool(bool value);
  JsonText& Numbers(std::span<const double> values);
  JsonText& Numbers(std::span<const float> values);
  JsonText& Integers(std::span<const int32_t> values);
  // A value that is JSON text already (from another JsonText).
  JsonText& Raw(std::string_view json);
  // The run's settings, options and warnings as members "settings",
  // "options" and "warnings".
  JsonText& Run(const PageRun& run);
  const std::string& text() const { return text_; }

 private:
  void Separate();
  std::string text_;
  bool first_ = true;  // nothing yet in the open object or array
};

// The waveform of a long signal in `columns` columns: each column's lowest
// and highest sample (NaN samples passed over; a column of none is 0, 0),
// so that a drawing of it costs the same for any length. The samples of
// column c are those from c * n / columns up to (c + 1) * n / columns (the
// one at c * n / columns where that is none: fewer samples than columns).
struct Envelope {
  std::vector<float> low;
  std::vector<float> high;
};
inline constexpr int32_t kEnvelopeColumns = 1200;
// Of the samples channel, channel + channels, ... of `interleaved`.
Envelope EnvelopeOf(std::span<const double> interleaved, int32_t channels = 1, int32_t channel = 0,
                    int32_t columns = kEnvelopeColumns);
void AddEnvelope(JsonText& json, const Envelope& envelope);  // {"low": [...], "high": [...]}

// The root mean square of `signal` (0 for none).
double RootMeanSquare(std::span<const double> signal);

// Writes the frames of `interleaved` (`channels` values a frame) as the
// listening copy `name` of `folder` (vardel::ListeningInfo); a failure is
// "cannot write NAME: " and why.
vardel::Result<bool> WriteListeningCopy(vardel::OutputFolder& folder, const std::string& name,
                                        std::span<const double> interleaved, int32_t samplerate,
                                        int32_t channels);

// Writes the page, index.html, with `title` and `data` (JSON text for the
// script), then its script and style, each closed once written; the error
// names the file that failed.
vardel::Result<bool> WritePage(vardel::OutputFolder& folder, std::string_view title,
                               const JsonText& data);
