#include "inspect/report_figure.hpp"

#include <plstream.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Colour map 0 entries.
enum Colour : int {
  kBackground = 0,
  kForeground = 1,
  kInputColour = 2,
  kRebuiltColour = 3,
  kGridColour = 4,
  kNanColour = 5,
  kNoHitColour = 6,
  kFirstImfColour = 8,
};
// The IMF lines' colours, used in turn.
constexpr std::array<std::array<int, 3>, 10> kImfPalette{{{31, 119, 180},
                                                          {255, 127, 14},
                                                          {44, 160, 44},
                                                          {214, 39, 40},
                                                          {148, 103, 189},
                                                          {140, 86, 75},
                                                          {227, 119, 194},
                                                          {127, 127, 127},
                                                          {188, 189, 34},
                                                          {23, 190, 207}}};
// Colours of the heat map's scale, quantised to this many steps.
constexpr int kColourSteps = 64;
// Columns a signal trace is reduced to: about one per pixel of the plot.
constexpr int kTraceColumns = 1400;
// Text size against PLplot's default, which is large on a page this big.
constexpr double kTextScale = 0.62;

// Viewports in normalised page coordinates.
struct Box {
  double x0, x1, y0, y1;
};
constexpr double kLeft = 0.065;
constexpr double kRight = 0.845;
constexpr Box kSignalBox{kLeft, kRight, 0.685, 0.90};
constexpr Box kHeatBox{kLeft, kRight, 0.375, 0.59};
constexpr Box kLinesBox{kLeft, kRight, 0.065, 0.28};
constexpr Box kScaleBox{0.86, 0.872, 0.375, 0.59};
constexpr Box kNanKeyBox{0.86, 0.872, 0.335, 0.35};

// PLplot reads '#' as the start of an escape sequence.
std::string PlainText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '#') escaped += '#';
  }
  return escaped;
}

std::string Number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Where the figure's time axis puts sample `s`.
struct TimeAxis {
  double samplerate;
  double At(double s) const { return samplerate > 0.0 ? s / samplerate : s; }
  const char* Label() const { return samplerate > 0.0 ? "time (s)" : "sample"; }
};

// The samples one window's choice rebuilds: its first half, and for the
// last window everything up to the end.
std::pair<int64_t, int64_t> Governed(const ReportFigure& f, std::size_t i) {
  const int64_t from = f.windows[i].start;
  const int64_t to =
      i + 1 == f.windows.size() ? static_cast<int64_t>(f.input.size()) : from + kWindowHop;
  return {from, to};
}

struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void Add(double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // An empty or single-valued range widened so that it can be drawn.
  void Settle(double fallback_half_width) {
    if (lo > hi) {
      lo = -fallback_half_width;
      hi = fallback_half_width;
    } else if (lo == hi) {
      lo -= fallback_half_width;
      hi += fallback_half_width;
    }
  }
};

Range ExponentRange(const ReportFigure& f) {
  Range range;
  for (const InspectedWindow& w : f.windows) {
    for (const double h : w.exponents) range.Add(h);
  }
  // The threshold joins the scale unless it lies so far off that the
  // exponents would shrink to a sliver of it.
  const double reach = range.lo <= range.hi ? std::max(0.5, range.hi - range.lo) : 0.5;
  if (range.lo > range.hi || (f.threshold >= range.lo - reach && f.threshold <= range.hi + reach)) {
    range.Add(f.threshold);
  }
  range.Settle(0.05);
  return range;
}

bool OnScale(double threshold, const Range& range) {
  return threshold >= range.lo && threshold <= range.hi;
}

void Viewport(plstream& pls, const Box& box) { pls.vpor(box.x0, box.x1, box.y0, box.y1); }

// A title on the left above the current viewport.
void PanelTitle(plstream& pls, const std::string& title) {
  pls.col0(kForeground);
  pls.mtex("t", 1.0, 0.0, 0.0, title.c_str());
}

void SetColours(plstream& pls) {
  pls.scmap0n(kFirstImfColour + static_cast<int>(kImfPalette.size()));
  pls.scol0(kBackground, 255, 255, 255);
  pls.scol0(kForeground, 0, 0, 0);
  pls.scol0a(kInputColour, 150, 150, 150, 1.0);
  pls.scol0a(kRebuiltColour, 20, 80, 190, 0.7);
  pls.scol0(kGridColour, 225, 225, 225);
  pls.scol0(kNanColour, 80, 80, 80);
  pls.scol0(kNoHitColour, 200, 0, 150);
  pls.scol0(7, 255, 255, 255);
  for (std::size_t i = 0; i < kImfPalette.size(); ++i) {
    pls.scol0(kFirstImfColour + static_cast<int>(i), kImfPalette[i][0], kImfPalette[i][1],
              kImfPalette[i][2]);
  }
}

// Blue below the threshold, white at it, red above.
void SetExponentScale(plstream& pls, const Range& range, double threshold) {
  double at = 0.5;
  if (!std::isnan(threshold)) {
    at = std::clamp((threshold - range.lo) / (range.hi - range.lo), 0.0, 1.0);
  }
  std::vector<double> position{0.0};
  std::vector<double> r{0.13};
  std::vector<double> g{0.40};
  std::vector<double> b{0.67};
  if (at > 0.0 && at < 1.0) {
    position.push_back(at);
    r.push_back(0.97);
    g.push_back(0.97);
    b.push_back(0.97);
  }
  position.push_back(1.0);
  r.push_back(0.70);
  g.push_back(0.09);
  b.push_back(0.17);
  if (at <= 0.0) r[0] = g[0] = b[0] = 0.97;  // everything above the threshold
  if (at >= 1.0) r.back() = g.back() = b.back() = 0.97;
  pls.scmap1l(true, static_cast<PLINT>(position.size()), position.data(), r.data(), g.data(),
              b.data(), nullptr);
}

int ColourStep(double h, const Range& range) {
  const double at = (h - range.lo) / (range.hi - range.lo);
  return std::clamp(static_cast<int>(at * kColourSteps), 0, kColourSteps - 1);
}

void FillRectangle(plstream& pls, double x0, double x1, double y0, double y1) {
  const PLFLT x[4] = {x0, x1, x1, x0};
  const PLFLT y[4] = {y0, y0, y1, y1};
  pls.fill(4, x, y);
}

// A signal as a line, or, when it has far more samples than the plot has
// pixels, as the band between each column's lowest and highest sample.
void DrawTrace(plstream& pls, std::span<const double> signal, const TimeAxis& time, int colour) {
  pls.col0(colour);
  const auto n = static_cast<int64_t>(signal.size());
  if (n <= 2 * kTraceColumns) {
    std::vector<PLFLT> x(signal.size());
    for (int64_t i = 0; i < n; ++i) x[i] = time.At(static_cast<double>(i));
    pls.line(static_cast<PLINT>(n), x.data(), signal.data());
    return;
  }
  std::vector<PLFLT> x(2 * kTraceColumns);
  std::vector<PLFLT> y(2 * kTraceColumns);
  for (int64_t c = 0; c < kTraceColumns; ++c) {
    const int64_t from = n * c / kTraceColumns;
    const int64_t to = n * (c + 1) / kTraceColumns;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (int64_t i = from; i < to; ++i) {
      if (std::isnan(signal[i])) continue;
      lo = std::min(lo, signal[i]);
      hi = std::max(hi, signal[i]);
    }
    if (lo > hi) lo = hi = 0.0;
    const double at = time.At(0.5 * static_cast<double>(from + to));
    x[c] = at;
    y[c] = hi;
    x[2 * kTraceColumns - 1 - c] = at;
    y[2 * kTraceColumns - 1 - c] = lo;
  }
  pls.fill(static_cast<PLINT>(x.size()), x.data(), y.data());
  // The edges too, so that a quiet stretch still shows as a line.
  pls.line(kTraceColumns, x.data(), y.data());
  pls.line(kTraceColumns, x.data() + kTraceColumns, y.data() + kTraceColumns);
}

// A one-row legend of lines above the viewport's right end.
void LegendAbove(plstream& pls, const std::vector<std::string>& texts,
                 const std::vector<PLINT>& colours, const std::vector<PLINT>& styles,
                 const std::vector<PLFLT>& widths) {
  const auto n = static_cast<PLINT>(texts.size());
  std::vector<PLINT> options(n, PL_LEGEND_LINE);
  std::vector<PLINT> text_colours(n, kForeground);
  std::vector<const char*> text(n);
  for (PLINT i = 0; i < n; ++i) text[i] = texts[i].c_str();
  PLFLT width = 0.0;
  PLFLT height = 0.0;
  pls.legend(&width, &height, 0, PL_POSITION_TOP | PL_POSITION_OUTSIDE, 0.3, 0.0, 0.04, kBackground,
             kForeground, 1, 1, n, n, options.data(), 1.0, kTextScale, 2.0, 0.0,
             text_colours.data(), text.data(), nullptr, nullptr, nullptr, nullptr, colours.data(),
             styles.data(), widths.data(), nullptr, nullptr, nullptr, nullptr);
}

// A column legend right of the viewport, level with its middle: coloured
// boxes or lines of the given styles and widths.
struct LegendEntry {
  std::string text;
  PLINT colour;
  PLINT style = 1;
  PLFLT width = 2.0;
};

void LegendRight(plstream& pls, const std::vector<LegendEntry>& entries, PLINT kind) {
  const auto n = static_cast<PLINT>(entries.size());
  std::vector<PLINT> options(n, kind);
  std::vector<PLINT> text_colours(n, kForeground);
  std::vector<PLINT> colours(n);
  std::vector<PLINT> styles(n);
  std::vector<PLFLT> widths(n);
  std::vector<PLINT> patterns(n, 0);
  std::vector<PLFLT> scales(n, 0.8);
  std::vector<PLFLT> box_widths(n, 0.0);
  std::vector<const char*> text(n);
  for (PLINT i = 0; i < n; ++i) {
    text[i] = entries[i].text.c_str();
    colours[i] = entries[i].colour;
    styles[i] = entries[i].style;
    widths[i] = entries[i].width;
  }
  PLFLT width = 0.0;
  PLFLT height = 0.0;
  pls.legend(&width, &height, PL_LEGEND_BOUNDING_BOX, PL_POSITION_RIGHT | PL_POSITION_OUTSIDE,
             0.012, 0.0, 0.035, kBackground, kForeground, 1, n, 1, n, options.data(), 1.0,
             kTextScale, 2.0, 0.0, text_colours.data(), text.data(), colours.data(),
             patterns.data(), scales.data(), box_widths.data(), colours.data(), styles.data(),
             widths.data(), nullptr, nullptr, nullptr, nullptr);
}

void DrawSignalPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end) {
  double peak = 0.0;
  for (const auto signal : {f.input, f.rebuilt}) {
    for (const double v : signal) {
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    }
  }
  if (peak == 0.0) peak = 1.0;
  Viewport(pls, kSignalBox);
  pls.wind(0.0, x_end, -1.05 * peak, 1.05 * peak);
  pls.col0(kGridColour);
  pls.box("g", 0.0, 0, "g", 0.0, 0);
  DrawTrace(pls, f.input, time, kInputColour);
  DrawTrace(pls, f.rebuilt, time, kRebuiltColour);
  pls.col0(kForeground);
  pls.box("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
  pls.mtex("b", 2.6, 0.5, 0.5, time.Label());
  pls.mtex("l", 5.0, 0.5, 0.5, "amplitude");
  PanelTitle(pls, "Input and rebuilt signal");
  LegendRight(pls, {{"input", kInputColour}, {"rebuilt", kRebuiltColour}}, PL_LEGEND_COLOR_BOX);
}

void DrawHeatPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end,
                   const Range& range) {
  const int32_t candidates = std::max(0, f.num_imf - kFirstCandidateRow);
  Viewport(pls, kHeatBox);
  const double y_lo = kFirstCandidateRow + 0.5;
  const double y_hi = candidates > 0 ? f.num_imf + 0.5 : y_lo + 1.0;
  pls.wind(0.0, x_end, y_lo, y_hi);
  PanelTitle(pls, "Hurst exponent per candidate IMF and window");
  if (candidates == 0) {
    pls.col0(kForeground);
    pls.box("bcnst", 0.0, 0, "bc", 0.0, 0);
    pls.ptex(0.5 * x_end, 0.5 * (y_lo + y_hi), 1.0, 0.0, 0.5,
             "No candidate IMFs: num_IMF is below 4, so every window cuts the last IMF");
    pls.mtex("b", 2.6, 0.5, 0.5, time.Label());
    return;
  }

  // Cells over the samples each window's choice rebuilds; neighbours of
  // one colour merged.
  for (int32_t j = 0; j < candidates; ++j) {
    const double imf = kFirstCandidateRow + 1 + j;
    std::size_t i = 0;
    while (i < f.windows.size()) {
      const double h = f.windows[i].exponents[j];
      const int step = std::isnan(h) ? -1 : ColourStep(h, range);
      std::size_t k = i + 1;
      while (k < f.windows.size()) {
        const double next = f.windows[k].exponents[j];
        if ((std::isnan(next) ? -1 : ColourStep(next, range)) != step) break;
        ++k;
      }
      if (step < 0) {
        pls.col0(kNanColour);
      } else {
        pls.col1((step + 0.5) / kColourSteps);
      }
      FillRectangle(pls, time.At(static_cast<double>(Governed(f, i).first)),
                    time.At(static_cast<double>(Governed(f, k - 1).second)), imf - 0.5, imf + 0.5);
      i = k;
    }
  }

  // The cut IMF as steps: solid where a window found an IMF above the
  // threshold, dashed where it did not and cut the last one.
  pls.width(3.0);
  std::size_t i = 0;
  while (i < f.windows.size()) {
    const bool hit = f.windows[i].choice.hit;
    std::vector<PLFLT> x;
    std::vector<PLFLT> y;
    if (i > 0) {
      x.push_back(time.At(static_cast<double>(Governed(f, i).first)));
      y.push_back(f.windows[i - 1].choice.cut_row + 1);
    }
    for (; i < f.windows.size() && f.windows[i].choice.hit == hit; ++i) {
      const auto [from, to] = Governed(f, i);
      x.push_back(time.At(static_cast<double>(from)));
      y.push_back(f.windows[i].choice.cut_row + 1);
      x.push_back(time.At(static_cast<double>(to)));
      y.push_back(f.windows[i].choice.cut_row + 1);
    }
    pls.col0(hit ? kForeground : kNoHitColour);
    pls.lsty(hit ? 1 : 2);
    pls.line(static_cast<PLINT>(x.size()), x.data(), y.data());
  }
  pls.lsty(1);
  pls.width(1.0);

  pls.col0(kForeground);
  pls.box("bcnst", 0.0, 0, "bcnstv", candidates <= 16 ? 1.0 : 0.0, 0);
  pls.mtex("b", 2.6, 0.5, 0.5, time.Label());
  pls.mtex("l", 5.0, 0.5, 0.5, "IMF number");
  LegendAbove(pls, {"cut IMF: first above threshold", "none above: last IMF cut"},
              {kForeground, kNoHitColour}, {1, 2}, {3.0, 3.0});

  // The colour scale with the threshold across it.
  Viewport(pls, kScaleBox);
  pls.wind(0.0, 1.0, range.lo, range.hi);
  for (int s = 0; s < kColourSteps; ++s) {
    pls.col1((s + 0.5) / kColourSteps);
    const double lo = range.lo + (range.hi - range.lo) * s / kColourSteps;
    const double hi = range.lo + (range.hi - range.lo) * (s + 1) / kColourSteps;
    FillRectangle(pls, 0.0, 1.0, lo, hi);
  }
  pls.col0(kForeground);
  if (OnScale(f.threshold, range)) {
    pls.width(4.0);
    pls.join(0.0, f.threshold, 1.0, f.threshold);
    pls.width(1.0);
  }
  pls.box("bc", 0.0, 0, "bcmstv", 0.0, 0);
  std::string label = "H";
  if (OnScale(f.threshold, range)) {
    label += " (line: threshold " + Number(f.threshold) + ")";
  } else if (!std::isnan(f.threshold)) {
    label += " (threshold off the scale)";
  }
  pls.mtex("r", 4.5, 0.5, 0.5, label.c_str());

  // The colour of an exponent that is not a number, when there is one.
  bool any_nan = false;
  for (const InspectedWindow& w : f.windows) {
    for (const double h : w.exponents) any_nan = any_nan || std::isnan(h);
  }
  if (any_nan) {
    Viewport(pls, kNanKeyBox);
    pls.wind(0.0, 1.0, 0.0, 1.0);
    pls.col0(kNanColour);
    FillRectangle(pls, 0.0, 1.0, 0.0, 1.0);
    pls.col0(kForeground);
    pls.box("bc", 0.0, 0, "bc", 0.0, 0);
    pls.mtex("rv", 0.6, 0.5, 0.0, "NaN");
  }
}

void DrawLinesPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end,
                    const Range& range) {
  const int32_t candidates = std::max(0, f.num_imf - kFirstCandidateRow);
  const double margin = 0.06 * (range.hi - range.lo);
  Viewport(pls, kLinesBox);
  pls.wind(0.0, x_end, range.lo - margin, range.hi + margin);
  pls.col0(kGridColour);
  pls.box("g", 0.0, 0, "g", 0.0, 0);

  std::vector<LegendEntry> legend;
  for (int32_t j = 0; j < candidates; ++j) {
    const int colour = kFirstImfColour + j % static_cast<int>(kImfPalette.size());
    pls.col0(colour);
    pls.width(2.0);
    std::vector<PLFLT> x;
    std::vector<PLFLT> y;
    const auto flush = [&] {
      if (x.size() > 1) pls.line(static_cast<PLINT>(x.size()), x.data(), y.data());
      if (x.size() == 1) pls.string(1, x.data(), y.data(), "•");
      x.clear();
      y.clear();
    };
    for (std::size_t i = 0; i < f.windows.size(); ++i) {
      const double h = f.windows[i].exponents[j];
      if (!std::isfinite(h)) {
        flush();  // a gap where the exponent is not a number
        continue;
      }
      const auto [from, to] = Governed(f, i);
      x.push_back(time.At(0.5 * static_cast<double>(from + to)));
      y.push_back(h);
    }
    flush();
    legend.push_back({"IMF " + std::to_string(kFirstCandidateRow + 1 + j), colour});
  }
  pls.width(1.0);

  pls.col0(kForeground);
  if (OnScale(f.threshold, range)) {
    pls.lsty(2);
    pls.width(2.0);
    pls.join(0.0, f.threshold, x_end, f.threshold);
    pls.lsty(1);
    pls.width(1.0);
    legend.push_back({"threshold " + Number(f.threshold), kForeground, 2, 2.0});
  }
  pls.box("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
  pls.mtex("b", 2.6, 0.5, 0.5, time.Label());
  pls.mtex("l", 5.0, 0.5, 0.5, "H");
  PanelTitle(pls, "Hurst exponent per window (gaps: not a number)");
  if (!legend.empty()) LegendRight(pls, legend, PL_LEGEND_LINE);
}

void Draw(plstream& pls, const ReportFigure& f) {
  const TimeAxis time{f.samplerate};
  const double x_end = time.At(static_cast<double>(std::max<std::size_t>(f.input.size(), 1)));
  const Range range = ExponentRange(f);
  SetExponentScale(pls, range, f.threshold);

  pls.adv(0);
  // Sample numbers in full, not as a multiple of a power of ten.
  pls.sxax(10, 0);
  pls.vpor(0.0, 1.0, 0.0, 1.0);
  pls.wind(0.0, 1.0, 0.0, 1.0);
  pls.col0(kForeground);
  pls.schr(0.0, kTextScale * 1.2);
  pls.ptex(0.5, 0.972, 1.0, 0.0, 0.5, PlainText(f.title).c_str());
  pls.schr(0.0, kTextScale);
  pls.ptex(0.5, 0.948, 1.0, 0.0, 0.5, PlainText(f.subtitle).c_str());

  DrawSignalPanel(pls, f, time, x_end);
  DrawHeatPanel(pls, f, time, x_end, range);
  DrawLinesPanel(pls, f, time, x_end, range);
}

// PLplot ignores write errors: a file that does not end as its format
// ends was cut short.
bool EndsComplete(const fs::path& path, bool png) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (png) {
    static const std::string kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return bytes.size() > kEnd.size() && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
           bytes.ends_with(kEnd);
  }
  const std::size_t last = bytes.find_last_not_of(" \n\r\t");
  return last != std::string::npos && bytes.compare(0, 5, "<?xml") == 0 &&
         bytes.substr(0, last + 1).ends_with("</svg>");
}

// Why a file PLplot left cut short could not be written, which PLplot
// does not say: a write of a block past its end meets the same refusal
// (a full disk, a file-size limit), and is taken back.
std::string CutShortReason(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return std::generic_category().message(errno);
  const long size = std::ftell(file);
  static const char kBlock[65536] = {};
  const bool wrote = std::fwrite(kBlock, 1, sizeof kBlock, file) == sizeof kBlock &&
                     std::fflush(file) == 0;
  const int write_errno = errno;
  std::fclose(file);
  std::error_code ignored;
  if (size >= 0) fs::resize_file(path, static_cast<std::uintmax_t>(size), ignored);
  return wrote ? "the plotting library stopped before its end"
               : std::generic_category().message(write_errno);
}

}  // namespace

bool ReportDevicesAvailable(std::string& error) {
  // PLplot fills arrays of the size given in `count` and sets it to the
  // number of devices it has.
  std::vector<const char*> menu_storage(256);
  std::vector<const char*> name_storage(256);
  const char** menus = menu_storage.data();
  const char** names = name_storage.data();
  int count = static_cast<int>(name_storage.size());
  plgDevs(&menus, &names, &count);
  bool png = false;
  bool svg = false;
  for (int i = 0; i < count; ++i) {
    png = png || std::string(names[i]) == "pngcairo";
    svg = svg || std::string(names[i]) == "svgcairo";
  }
  if (png && svg) return true;
  error = "PLplot has no pngcairo and svgcairo devices (Debian: plplot-driver-cairo)";
  return false;
}

bool DrawReport(const ReportFigure& figure, const fs::path& png, const fs::path& svg,
                std::string& error) {
  if (!ReportDevicesAvailable(error)) return false;
  for (const auto& [path, device] : {std::pair{png, "pngcairo"}, std::pair{svg, "svgcairo"}}) {
    // Created here first, so that a file PLplot could not open is reported
    // rather than met by PLplot's own exit.
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
      std::fclose(file);
    } else {
      error = "cannot create " + path.filename().string() + ": " +
              std::generic_category().message(errno);
      return false;
    }
    {
      plstream pls;
      pls.sdev(device);
      pls.sfnam(path.c_str());
      pls.spage(0.0, 0.0, kReportWidth, kReportHeight, 0, 0);
      SetColours(pls);
      pls.init();
      Draw(pls, figure);
    }  // the stream ends and its file is closed
    if (!EndsComplete(path, device == std::string("pngcairo"))) {
      error = "cannot write " + path.filename().string() + " in full: " + CutShortReason(path);
      return false;
    }
  }
  return true;
}
