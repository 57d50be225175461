// The listening pages' common parts: the page's data as JSON text, the
// reduced waveforms, the sound files a browser plays, and the page and its
// script and style written into an output folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "file_safety/pending_file.hpp"
#include "output_folder/output_folder.hpp"
#include "vardel/stream_info.hpp"
#include "vardel/vardel.hpp"

namespace vardel::detail {

// The files every page's folder gets beside index.html: its script and
// its style, the same for every page.
inline constexpr const char* kPageFile = "index.html";
inline constexpr const char* kPageScriptFile = "page.js";
inline constexpr const char* kPageStyleFile = "page.css";
std::vector<std::string> PageFileNames();
// The files beside index.html (page.js, page.css) and the text of each.
std::vector<std::string> PageAssetNames();
std::string_view PageAsset(std::string_view name);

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

// A name and its value as the page lists them (settings, options).
struct PageEntry {
  std::string name;
  std::string value;
};

// What a page says about its run, whatever the program: the settings, the
// options given (each by name) and every warning the run gave, as text.
struct PageRun {
  std::vector<PageEntry> settings;
  std::vector<PageEntry> options;
  std::vector<std::string> warnings;
};

// The options that change a result, each that is on by its command-line
// name (--dither, --seed, --crossfade, --drop-residue); none when all are off.
std::vector<PageEntry> MethodOptionEntries(const vardel::MethodOptions& method);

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

// A listening copy: a WAV of 32-bit floats at `samplerate` with `channels`
// channels, which browsers play (they do not play 64-bit floats). Every
// 16- and 24-bit sample and every float reaches it unchanged; a double is
// rounded to the nearest float.
vardel::StreamInfo ListeningDescription(int32_t samplerate, int32_t channels);
// Whether a sound file of `format` plays in a browser as it is: a WAV of
// 16-bit integers or 32-bit floats.
bool PlaysInBrowsers(int32_t format);
// Writes the frames of `interleaved` (`channels` values a frame) into
// `file` as a listening copy. False, with the reason, when that fails.
bool WriteListeningCopy(const PendingFile& file, const std::string& name,
                        std::span<const double> interleaved, int32_t samplerate, int32_t channels,
                        vardel::Error& error);

// Writes `text` into `file` whole. False, with the reason, when it fails.
bool WriteTextFile(const PendingFile& file, std::string_view text, vardel::Error& error);

// The text of index.html: `title`, and `data` (JSON text, with '<' and '>'
// escaped as JsonText escapes them) for the script.
std::string PageText(std::string_view title, std::string_view data);

// Writes the page, index.html, with `title` and `data` (JSON text for the
// script), and the script and style, into their pending files of `folder`.
bool WritePage(StagedFolder& folder, std::string_view title, const JsonText& data,
               vardel::Error& error);

// The grid page's "energy below" frequency: where hum and drift live.
inline constexpr double kLowFrequency = 100.0;

// The share of the energy of `signal` below `frequency` (Hz, at
// `samplerate`), from averaged Hann-windowed half-overlapping segments of
// 8192 samples (a shorter signal windowed over its length, padded with
// zeros); NaN for a signal without energy.
double EnergyShareBelow(std::span<const double> signal, double samplerate, double frequency);

// The root mean square of `signal` (0 for none).
double RootMeanSquare(std::span<const double> signal);

}  // namespace vardel::detail
