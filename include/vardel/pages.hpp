// The listening pages' fixed parts, the same for every program that writes
// one (vardel-inspect, vardel-sweep, vardel-batch): index.html around the
// page's data, the script and style beside it, the sound format browsers
// play, and the grid page's figure of what a choice took out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vardel/stream_info.hpp"

namespace vardel {

struct MethodOptions;

// The page itself; its script and style go beside it under PageAssetNames.
inline constexpr const char* kPageFile = "index.html";

// The files beside index.html, "page.js" and "page.css", in the order a
// program writes them.
std::vector<std::string> PageAssetNames();
// The text of one of them, the same for every page; empty for any other
// name.
std::string_view PageAsset(std::string_view name);

// The text of index.html: `title` (escaped as HTML text), and `data`, the
// page's JSON for its script, in a <script> element; `data` must have '<'
// and '>' escaped (as \u003c and \u003e), so that no text of it closes the
// element.
std::string PageText(std::string_view title, std::string_view data);

// What a page's players play: a WAV of 32-bit floats at `samplerate` with
// `channels` channels (the extensible WAV beyond two), which every browser
// plays (none plays 64-bit floats). Every 16- and 24-bit sample and every
// float reaches it unchanged; a double is rounded to the nearest float.
StreamInfo ListeningInfo(int32_t samplerate, int32_t channels);
// Whether a sound file of `format` plays in a browser as it is: a WAV of
// 16-bit integers or of 32-bit floats. A page copies any other output into
// the listening format.
bool PlaysInBrowsers(int32_t format);

// The grid page's "energy below" frequency: where hum and drift live.
inline constexpr double kLowFrequency = 100.0;

// The share of the energy of `signal` below `frequency` (Hz, at
// `samplerate`), from averaged Hann-windowed half-overlapping segments of
// 8192 samples (a shorter signal windowed over its own length, padded with
// zeros); NaN samples count as 0; NaN for a signal without energy.
double EnergyShareBelow(std::span<const double> signal, double samplerate,
                        double frequency = kLowFrequency);

// A name and its value as a page lists them (settings, options).
struct PageEntry {
  std::string name;
  std::string value;
};

// The options that change a result as every page lists them under Options:
// each that is on by its command-line name (--dither, --seed, --crossfade,
// --drop-residue); none when all are off.
std::vector<PageEntry> MethodOptionEntries(const MethodOptions& method);

}  // namespace vardel
