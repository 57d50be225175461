#include "inspect/report_figure.hpp"

#include <fcntl.h>
#include <plstream.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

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
  kRemovedColour = 7,
  kSaturatedColour = 8,
  kFullScaleColour = 9,
  kFirstImfColour = 10,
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
constexpr int64_t kTraceColumns = 1400;
// Text size against PLplot's default, which is large on a page this big.
constexpr double kTextScale = 0.62;

// Viewports in normalised page coordinates.
struct Box {
  double x0, x1, y0, y1;
};
// Five panels: four over one time axis and the spectra beneath, with a
// column on the right for their keys. A panel with an axis label below it
// has twice the gap beneath, so that the label stays clear of the next
// panel's title.
constexpr double kLeft = 0.1;
constexpr double kRight = 0.79;
constexpr Box kSignalBox{kLeft, kRight, 0.8, 0.905};
constexpr Box kRemovedBox{kLeft, kRight, 0.655, 0.745};
constexpr Box kHeatBox{kLeft, kRight, 0.455, 0.6};
constexpr Box kLinesBox{kLeft, kRight, 0.265, 0.36};
constexpr Box kSpectrumBox{kLeft, kRight, 0.055, 0.17};
constexpr Box kScaleBox{0.805, 0.817, 0.425, 0.52};
constexpr Box kNanKeyBox{0.805, 0.817, 0.385, 0.4};
// The spectra: Hann-windowed segments of at most this many samples, half
// overlapping, their powers averaged; at least seven segments where the
// signal allows it.
constexpr int64_t kLongestSegment = 65536;
constexpr int64_t kShortestSegment = 2048;
// How far below the loudest level the spectra's scale reaches.
constexpr double kSpectrumRange = 100.0;

// PLplot reads '#' as the start of an escape sequence.
std::string PlainText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '#') escaped += '#';
  }
  return escaped;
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

// How a panel shows the threshold: `drawn_as` when it is on the scale, a
// triangle at the edge it lies beyond when it is not.
std::string ThresholdNote(double threshold, const Range& range, const std::string& drawn_as) {
  const std::string named = "threshold " + ShortestNumber(threshold);
  if (std::isnan(threshold)) return named + " (no exponent exceeds it)";
  if (OnScale(threshold, range)) return named + ": " + drawn_as;
  return named +
         (threshold > range.hi ? " lies above the scale \u25b2" : " lies below the scale \u25bc");
}

// A step of 1, 2 or 5 times a power of ten that puts three to five labels
// on an axis spanning `span`: the panels are too short for PLplot's own.
double TickStep(double span) {
  if (!(span > 0.0) || !std::isfinite(span)) return 0.0;  // PLplot's choice
  const double rough = span / 5.0;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (factor * power >= rough) return factor * power;
  }
  return 10.0 * power;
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
  pls.scol0a(kRemovedColour, 230, 110, 0, 0.9);
  pls.scol0a(kSaturatedColour, 230, 30, 30, 0.22);
  pls.scol0(kFullScaleColour, 170, 0, 0);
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
void DrawTrace(plstream& pls, std::span<const double> signal, const TimeAxis& time, int colour,
               double width = 1.0) {
  pls.col0(colour);
  pls.width(width);
  const auto n = static_cast<int64_t>(signal.size());
  if (n <= 2 * kTraceColumns) {
    std::vector<PLFLT> x(signal.size());
    for (int64_t i = 0; i < n; ++i) x[i] = time.At(static_cast<double>(i));
    pls.line(static_cast<PLINT>(n), x.data(), signal.data());
    pls.width(1.0);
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
  pls.line(static_cast<PLINT>(kTraceColumns), x.data(), y.data());
  pls.line(static_cast<PLINT>(kTraceColumns), x.data() + kTraceColumns, y.data() + kTraceColumns);
  pls.width(1.0);
}

// A column legend right of the viewport, level with its middle: coloured
// boxes or lines of the given styles and widths.
struct LegendEntry {
  std::string text;
  PLINT colour;
  PLINT style = 1;
  PLFLT width = 2.0;
};

void LegendRight(plstream& pls, const std::vector<LegendEntry>& entries, PLINT kind,
                 PLINT columns = 1, PLFLT y_offset = 0.0) {
  const auto n = static_cast<PLINT>(entries.size());
  const PLINT rows = (n + columns - 1) / columns;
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
  // Several columns get shorter line samples and smaller text, so that
  // they stay inside the right-hand column of the page.
  const PLFLT sample_width = columns > 1 ? 0.018 : 0.035;
  const PLFLT text_scale = columns > 1 ? 0.8 * kTextScale : kTextScale;
  pls.legend(&width, &height, PL_LEGEND_BOUNDING_BOX | (columns > 1 ? PL_LEGEND_ROW_MAJOR : 0),
             PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 0.012, y_offset, sample_width, kBackground,
             kForeground, 1, rows, columns, n, options.data(), 1.0, text_scale, 2.0, 0.0,
             text_colours.data(), text.data(), colours.data(), patterns.data(), scales.data(),
             box_widths.data(), colours.data(), styles.data(), widths.data(), nullptr, nullptr,
             nullptr, nullptr);
}

double Peak(std::span<const double> signal) {
  double peak = 0.0;
  for (const double v : signal) {
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

// Bands over the stretches where the output file differs from the rebuilt
// signal, that is, where samples were saturated; merged at the resolution
// of the trace so that a long file stays a few hundred rectangles.
void MarkSaturated(plstream& pls, const ReportFigure& f, const TimeAxis& time, double y_lo,
                   double y_hi) {
  const auto n = static_cast<int64_t>(f.output.size());
  const int64_t columns = std::min<int64_t>(n, kTraceColumns);
  pls.col0(kSaturatedColour);
  int64_t run_from = -1;
  for (int64_t c = 0; c <= columns; ++c) {
    bool saturated = false;
    if (c < columns) {
      for (int64_t i = n * c / columns; i < n * (c + 1) / columns && !saturated; ++i) {
        saturated = !(f.output[i] == f.rebuilt[i]) && !std::isnan(f.rebuilt[i]);
      }
    }
    if (saturated && run_from < 0) run_from = c;
    if (!saturated && run_from >= 0) {
      // The first samples of the run's first column and of the column after it.
      const int64_t from = n * run_from / columns;
      const int64_t to = n * c / columns;
      FillRectangle(pls, time.At(static_cast<double>(from)), time.At(static_cast<double>(to)), y_lo,
                    y_hi);
      run_from = -1;
    }
  }
}

int64_t SaturatedCount(const ReportFigure& f) {
  int64_t count = 0;
  for (std::size_t i = 0; i < f.output.size(); ++i) {
    count += !(f.output[i] == f.rebuilt[i]) && !std::isnan(f.rebuilt[i]);
  }
  return count;
}

// What the output file holds beside the input, on the input's scale (and
// full scale, when samples were held there): the rebuilt signal's own
// excursions would squeeze the input into a strip.
void DrawSignalPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end) {
  const int64_t saturated = SaturatedCount(f);
  double peak = Peak(f.input);
  if (saturated > 0 && f.full_scale) {
    peak = std::max({peak, f.full_scale->top, -f.full_scale->bottom});
  }
  if (peak == 0.0) peak = 1.0;
  const double y_lo = -1.05 * peak;
  const double y_hi = 1.05 * peak;
  Viewport(pls, kSignalBox);
  pls.wind(0.0, x_end, y_lo, y_hi);
  pls.col0(kGridColour);
  pls.box("g", 0.0, 0, "g", 0.0, 0);
  if (saturated > 0) MarkSaturated(pls, f, time, y_lo, y_hi);
  // The input wider than the output drawn over it, so that its edge
  // shows where the two agree and all of it where they part.
  DrawTrace(pls, f.input, time, kInputColour, 5.0);
  DrawTrace(pls, f.output, time, kRebuiltColour, 1.0);
  std::vector<LegendEntry> legend{{"input", kInputColour, 1, 8.0},
                                  {"output file", kRebuiltColour, 1, 8.0}};
  if (f.full_scale) {
    pls.col0(kFullScaleColour);
    pls.lsty(2);
    bool drawn = false;
    for (const double level : {f.full_scale->top, f.full_scale->bottom}) {
      if (level < y_lo || level > y_hi) continue;
      pls.join(0.0, level, x_end, level);
      drawn = true;
    }
    pls.lsty(1);
    if (drawn) legend.push_back({"full scale", kFullScaleColour, 2, 2.0});
  }
  if (saturated > 0) {
    legend.push_back({"saturated: " + std::to_string(saturated), kSaturatedColour, 1, 8.0});
  }
  pls.col0(kForeground);
  pls.box("bcnst", 0.0, 0, "bcnstv", TickStep(y_hi - y_lo), 0);
  pls.mtex("l", 5.0, 0.5, 0.5, "amplitude");
  std::string title = "Input and what the output file holds";
  if (saturated > 0) title += " (shaded: samples saturated at full scale)";
  PanelTitle(pls, title);
  LegendRight(pls, legend, PL_LEGEND_LINE);
}

// The part taken out, input minus rebuilt signal, on a scale of its own,
// which shows a tail that leaves full scale in whole.
void DrawRemovedPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end) {
  std::vector<double> removed(f.input.size());
  for (std::size_t i = 0; i < removed.size(); ++i) removed[i] = f.input[i] - f.rebuilt[i];
  double peak = Peak(removed);
  if (peak == 0.0) peak = 1.0;
  Viewport(pls, kRemovedBox);
  pls.wind(0.0, x_end, -1.05 * peak, 1.05 * peak);
  pls.col0(kGridColour);
  pls.box("g", 0.0, 0, "g", 0.0, 0);
  DrawTrace(pls, removed, time, kRemovedColour);
  pls.col0(kForeground);
  pls.box("bcnst", 0.0, 0, "bcnstv", TickStep(2.1 * peak), 0);
  pls.mtex("l", 5.0, 0.5, 0.5, "amplitude");
  PanelTitle(pls, "Taken out: input minus rebuilt signal (the cut IMFs), on its own scale");
  LegendRight(pls, {{"taken out", kRemovedColour, 1, 8.0}}, PL_LEGEND_LINE);
}

// A small triangle at (x, y) in world units, pointing up or down, `size`
// given in the fraction of the window's height and width.
void Triangle(plstream& pls, double x, double y, bool up, double dx, double dy) {
  const double tip = up ? y + dy : y - dy;
  const PLFLT xs[3] = {x - dx, x + dx, x};
  const PLFLT ys[3] = {y, y, tip};
  pls.fill(3, xs, ys);
}

// Cells over the samples each window's choice rebuilds, one row per
// candidate IMF; neighbours of one colour merged.
void DrawHeatCells(plstream& pls, const ReportFigure& f, const TimeAxis& time, const Range& range,
                   int32_t candidates) {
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
}

// The cut IMF as steps: solid where a window found an IMF above the
// threshold, dashed where it did not and cut the last one.
void DrawCutSteps(plstream& pls, const ReportFigure& f, const TimeAxis& time) {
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
}

// The colour scale in its own box, with the threshold across it, or a
// triangle beyond the end it lies past when it is off the scale.
void DrawColourScale(plstream& pls, const ReportFigure& f, const Range& range) {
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
    // A bar across the scale, pointers on both sides and its name, since
    // the scale is white right there.
    pls.width(4.0);
    pls.join(0.0, f.threshold, 1.0, f.threshold);
    pls.width(1.0);
    const double at = (f.threshold - range.lo) / (range.hi - range.lo);
    pls.mtex("lv", 0.1, at, 1.0, "\u25b6");
    pls.mtex("rv", 3.2, at, 0.0, "\u25c0 threshold");
  } else if (!std::isnan(f.threshold)) {
    const bool above = f.threshold > range.hi;
    const double span = range.hi - range.lo;
    pls.wind(0.0, 1.0, range.lo - 0.1 * span, range.hi + 0.1 * span);
    Triangle(pls, 0.5, above ? range.hi + 0.02 * span : range.lo - 0.02 * span, above, 0.5,
             0.06 * span);
    pls.wind(0.0, 1.0, range.lo, range.hi);
  }
  pls.box("bc", 0.0, 0, "bcmstv", 0.0, 0);
  pls.mtex("t", 1.0, 0.5, 0.5, "H");
}

// The colour of an exponent that is not a number, under the scale, when
// some window has one.
void DrawNanKey(plstream& pls, const ReportFigure& f) {
  bool any_nan = false;
  for (const InspectedWindow& w : f.windows) {
    for (const double h : w.exponents) any_nan = any_nan || std::isnan(h);
  }
  if (!any_nan) return;
  Viewport(pls, kNanKeyBox);
  pls.wind(0.0, 1.0, 0.0, 1.0);
  pls.col0(kNanColour);
  FillRectangle(pls, 0.0, 1.0, 0.0, 1.0);
  pls.col0(kForeground);
  pls.box("bc", 0.0, 0, "bc", 0.0, 0);
  pls.mtex("rv", 0.6, 0.5, 0.0, "NaN");
}

// "5: 312", "5: 1.23k" (Hz), or for a text input "5: 9.61" (samples); a
// row with fewer than two zero crossings has no period ("5: -").
std::string ImfAxisLabel(int32_t imf, double period, double samplerate) {
  std::string label = std::to_string(imf) + ": ";
  if (!std::isfinite(period) || !(period > 0.0)) return label + "-";
  char text[32];
  if (samplerate > 0.0) {
    const double hertz = samplerate / period;
    if (hertz >= 1000.0) {
      std::snprintf(text, sizeof text, "%.3gk", hertz / 1000.0);
    } else {
      std::snprintf(text, sizeof text, "%.3g", hertz);
    }
  } else {
    std::snprintf(text, sizeof text, "%.3g", period);
  }
  return label + text;
}

// The exponents of the candidate IMFs window by window, the cut IMF over
// them, and their keys: the colour scale and the NaN colour.
void DrawHeatPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end,
                   const Range& range) {
  const int32_t candidates = std::max(0, f.num_imf - kFirstCandidateRow);
  Viewport(pls, kHeatBox);
  const double y_lo = kFirstCandidateRow + 0.5;
  const double y_hi = candidates > 0 ? f.num_imf + 0.5 : y_lo + 1.0;
  pls.wind(0.0, x_end, y_lo, y_hi);
  PanelTitle(pls, "Hurst exponent per IMF and window, cut IMF; " +
                      ThresholdNote(f.threshold, range, "black bar on the scale"));
  if (candidates == 0) {
    pls.col0(kForeground);
    pls.box("bcnst", 0.0, 0, "bc", 0.0, 0);
    pls.ptex(0.5 * x_end, 0.5 * (y_lo + y_hi), 1.0, 0.0, 0.5,
             "No candidate IMFs: num_IMF is below 4, so every window cuts the last IMF");
    pls.mtex("b", 2.6, 0.5, 0.5, time.Label());
    return;
  }
  DrawHeatCells(pls, f, time, range, candidates);
  DrawCutSteps(pls, f, time);
  pls.col0(kForeground);
  pls.box("bcnst", 0.0, 0, "bcst", 1.0, 0);
  pls.mtex("b", 2.6, 0.5, 0.5, time.Label());
  // One label per IMF while they fit, else every second or more, each
  // with the IMF's mean period from its zero crossings.
  const int32_t every = static_cast<int32_t>(std::ceil(candidates / 8.0));
  for (int32_t imf = kFirstCandidateRow + 1; imf <= f.num_imf; imf += every) {
    const auto row = static_cast<std::size_t>(imf - 1);
    const double period =
        row < f.imf_periods.size() ? f.imf_periods[row] : std::numeric_limits<double>::quiet_NaN();
    pls.mtex("lv", 0.8, (imf - y_lo) / (y_hi - y_lo), 1.0,
             ImfAxisLabel(imf, period, f.samplerate).c_str());
  }
  pls.mtex("l", 7.0, 0.5, 0.5, f.samplerate > 0.0 ? "IMF (mean Hz)" : "IMF (mean period)");
  // The key of the step line, above the colour scale in the right-hand
  // column.
  LegendRight(pls, {{"cut IMF", kForeground, 1, 3.0}, {"no hit: last IMF", kNoHitColour, 2, 3.0}},
              PL_LEGEND_LINE, 1, 0.42);
  DrawColourScale(pls, f, range);
  DrawNanKey(pls, f);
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
    // Past the palette's ten colours the lines go dashed, and so on.
    const int colour = kFirstImfColour + j % static_cast<int>(kImfPalette.size());
    const int style = 1 + j / static_cast<int>(kImfPalette.size()) % 8;
    pls.col0(colour);
    pls.lsty(style);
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
    legend.push_back({"IMF " + std::to_string(kFirstCandidateRow + 1 + j), colour, style});
  }
  pls.width(1.0);
  pls.lsty(1);

  pls.col0(kForeground);
  // The threshold is named in the panel's title, where a long number
  // takes no room from the key; one off the scale is marked at the edge it
  // lies beyond.
  const double y_lo = range.lo - margin;
  const double y_hi = range.hi + margin;
  if (OnScale(f.threshold, range)) {
    pls.lsty(2);
    pls.width(2.0);
    pls.join(0.0, f.threshold, x_end, f.threshold);
    pls.lsty(1);
    pls.width(1.0);
  } else if (!std::isnan(f.threshold)) {
    const bool above = f.threshold > range.hi;
    const double dy = 0.06 * (y_hi - y_lo);
    Triangle(pls, 0.985 * x_end, above ? y_hi - dy : y_lo + dy, above, 0.006 * x_end, dy);
  }
  pls.box("bcnst", 0.0, 0, "bcnstv", TickStep(y_hi - y_lo), 0);
  pls.mtex("b", 2.6, 0.5, 0.5, time.Label());
  pls.mtex("l", 5.0, 0.5, 0.5, "H");
  PanelTitle(pls, "Hurst exponent per window (gaps: not a number); " +
                      ThresholdNote(f.threshold, range, "dashed line"));
  if (!legend.empty()) LegendRight(pls, legend, PL_LEGEND_LINE, legend.size() > 7 ? 2 : 1);
}

// An in-place radix-2 transform of `re` + i `im`, whose common length is a
// power of two.
void Transform(std::vector<double>& re, std::vector<double>& im) {
  const std::size_t n = re.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
    for (std::size_t k = 0; k < length / 2; ++k) {
      const double wr = std::cos(angle * static_cast<double>(k));
      const double wi = std::sin(angle * static_cast<double>(k));
      for (std::size_t start = 0; start < n; start += length) {
        const std::size_t a = start + k;
        const std::size_t b = a + length / 2;
        const double tr = wr * re[b] - wi * im[b];
        const double ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

// Input, output file and the part taken out against frequency, on a
// logarithmic axis from the lowest bin above 0 Hz to half the sample rate;
// each curve the loudest bin of every pixel column.
void DrawSpectrumPanel(plstream& pls, const ReportFigure& f, const ReportSpectra& spectra) {
  const std::size_t length = spectra.length;
  const double rate = f.spectrum_samplerate > 0.0 ? f.spectrum_samplerate : 44100.0;
  const double bin_width = rate / static_cast<double>(length);
  const std::array<std::vector<double>, 3>& levels = spectra.levels;
  double top = -std::numeric_limits<double>::infinity();
  for (const std::vector<double>& curve : levels) {
    for (std::size_t k = 1; k < curve.size(); ++k) top = std::max(top, curve[k]);
  }
  top = 10.0 * std::ceil(top / 10.0 + 0.05);
  const double bottom = top - kSpectrumRange;
  const double x_lo = std::log10(bin_width);
  const double x_hi = std::log10(0.5 * rate);
  Viewport(pls, kSpectrumBox);
  pls.wind(x_lo, x_hi, bottom, top);
  pls.col0(kGridColour);
  pls.box("gl", 0.0, 0, "g", 0.0, 0);
  constexpr std::array<int, 3> kColours{kInputColour, kRebuiltColour, kRemovedColour};
  constexpr std::array<double, 3> kWidths{5.0, 1.5, 1.5};
  for (std::size_t c = 0; c < levels.size(); ++c) {
    const std::vector<double>& curve = levels[c];
    std::vector<PLFLT> x;
    std::vector<PLFLT> y;
    const int64_t columns = kTraceColumns;
    std::size_t k = 1;
    for (int64_t column = 1; column <= columns && k < curve.size(); ++column) {
      const double edge =
          x_lo + (x_hi - x_lo) * static_cast<double>(column) / static_cast<double>(columns);
      double loudest = -std::numeric_limits<double>::infinity();
      double at = 0.0;
      for (; k < curve.size() && std::log10(static_cast<double>(k) * bin_width) <= edge; ++k) {
        if (curve[k] > loudest) {
          loudest = curve[k];
          at = std::log10(static_cast<double>(k) * bin_width);
        }
      }
      if (loudest == -std::numeric_limits<double>::infinity()) continue;
      x.push_back(at);
      y.push_back(std::clamp(loudest, bottom, top));
    }
    pls.col0(kColours[c]);
    pls.width(kWidths[c]);
    pls.line(static_cast<PLINT>(x.size()), x.data(), y.data());
  }
  pls.width(1.0);
  pls.col0(kForeground);
  pls.box("bcnstl", 0.0, 0, "bcnstv", 0.0, 0);
  pls.mtex("b", 2.6, 0.5, 0.5, "frequency (Hz)");
  pls.mtex("l", 5.0, 0.5, 0.5, "level (dB)");
  char title[160];
  std::snprintf(title, sizeof title,
                "Spectra: %zu-sample Hann segments at %g Hz, averaged; 0 dB: a sine of "
                "amplitude 1",
                length, rate);
  PanelTitle(pls, title);
  LegendRight(pls,
              {{"input", kInputColour, 1, 8.0},
               {"output file", kRebuiltColour, 1, 8.0},
               {"taken out", kRemovedColour, 1, 8.0}},
              PL_LEGEND_LINE);
}

void Draw(plstream& pls, const ReportFigure& f, const ReportSpectra& spectra) {
  const TimeAxis time{f.samplerate};
  const double x_end = time.At(static_cast<double>(std::max<std::size_t>(f.input.size(), 1)));
  const Range range = ExponentRange(f);
  SetExponentScale(pls, range, f.threshold);

  pls.adv(0);
  // Sample numbers in full, not as a multiple of a power of ten.
  pls.sxax(10, 0);
  pls.syax(10, 0);
  pls.vpor(0.0, 1.0, 0.0, 1.0);
  pls.wind(0.0, 1.0, 0.0, 1.0);
  pls.col0(kForeground);
  pls.schr(0.0, kTextScale * 1.2);
  pls.ptex(0.5, 0.975, 1.0, 0.0, 0.5, PlainText(f.title).c_str());
  pls.schr(0.0, kTextScale);
  pls.ptex(0.5, 0.952, 1.0, 0.0, 0.5, PlainText(f.subtitle).c_str());

  DrawSignalPanel(pls, f, time, x_end);
  DrawRemovedPanel(pls, f, time, x_end);
  DrawHeatPanel(pls, f, time, x_end, range);
  DrawLinesPanel(pls, f, time, x_end, range);
  DrawSpectrumPanel(pls, f, spectra);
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
  const bool wrote =
      std::fwrite(kBlock, 1, sizeof kBlock, file) == sizeof kBlock && std::fflush(file) == 0;
  const int write_errno = errno;
  std::fclose(file);
  std::error_code ignored;
  if (size >= 0) fs::resize_file(path, static_cast<std::uintmax_t>(size), ignored);
  return wrote ? "the plotting library stopped before its end"
               : std::generic_category().message(write_errno);
}

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// not one (a stray continuation byte, a cut or overlong sequence, a
// surrogate, a code point beyond U+10FFFF).
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// PLplot sizes its SVG in points, which a browser shows a third larger
// than the PNG; the same numbers in pixels, over the same view box, show
// both alike.
bool SizeInPixels(const FigureFile& file, std::string& error) {
  const fs::path& path = file.path;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t root = bytes.find("<svg");
  const std::size_t root_end = root == std::string::npos ? root : bytes.find('>', root);
  if (root_end == std::string::npos) {
    error = "cannot write " + file.name + " in full: " + CutShortReason(path);
    return false;
  }
  std::string tag = bytes.substr(root, root_end - root);
  for (const std::string& size :
       {"width=\"" + std::to_string(kReportWidth), "height=\"" + std::to_string(kReportHeight)}) {
    const std::size_t at = tag.find(size + "pt\"");
    if (at != std::string::npos) tag.replace(at + size.size(), 2, "px");
  }
  bytes.replace(root, root_end - root, tag);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    error = "cannot write " + file.name + " in full: " + CutShortReason(path);
    return false;
  }
  return true;
}

}  // namespace

std::size_t SpectrumSegment(std::size_t samples) {
  std::size_t length = kShortestSegment;
  while (length * 2 <= static_cast<std::size_t>(kLongestSegment) && length * 8 <= samples) {
    length *= 2;
  }
  return length;
}

std::vector<double> SpectrumLevels(std::span<const double> signal, std::size_t length) {
  std::vector<double> window(length);
  double window_sum = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                     static_cast<double>(length));
    window_sum += window[i];
  }
  // The signal scaled by a power of two to a largest magnitude in [1, 2):
  // squared, samples beyond about 1e154 would overflow and those below about
  // 1e-154 vanish; the scale comes back as decibels at the end.
  double largest = 0.0;
  for (const double v : signal) {
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  }
  const int exponent = largest > 0.0 ? std::ilogb(largest) : 0;
  std::vector<double> power(length / 2 + 1, 0.0);
  std::vector<double> re(length);
  std::vector<double> im(length);
  std::size_t segments = 0;
  for (std::size_t start = 0; segments == 0 || start + length <= signal.size();
       start += length / 2) {
    for (std::size_t i = 0; i < length; ++i) {
      const double v = start + i < signal.size() ? signal[start + i] : 0.0;
      re[i] = std::isfinite(v) ? std::ldexp(v, -exponent) * window[i] : 0.0;
      im[i] = 0.0;
    }
    Transform(re, im);
    for (std::size_t k = 0; k < power.size(); ++k) power[k] += re[k] * re[k] + im[k] * im[k];
    ++segments;
  }
  // A sine of amplitude A gives |X| = A * window_sum / 2 at its bin.
  const double unit = 0.25 * window_sum * window_sum * static_cast<double>(segments);
  const double scale_db = 20.0 * std::log10(2.0) * static_cast<double>(exponent);
  for (double& p : power) p = 10.0 * std::log10(std::max(p / unit, 1e-300)) + scale_db;
  return power;
}

std::string FigureText(std::string_view text, std::size_t most) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
  static constexpr std::string_view kEllipsis = "\xe2\x80\xa6";     // U+2026
  std::vector<std::string_view> characters;
  while (!text.empty()) {
    const std::size_t length = Utf8Length(text);
    characters.push_back(length == 0 ? kReplacement : text.substr(0, length));
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  std::string shown;
  if (characters.size() <= most || most < 3) {
    for (const std::string_view c : characters) shown += c;
    return shown;
  }
  // The start and the end, which tell most: the folder and the extension.
  const std::size_t head = (most - 1) / 2;
  const std::size_t tail = most - 1 - head;
  for (std::size_t i = 0; i < head; ++i) shown += characters[i];
  shown += kEllipsis;
  for (std::size_t i = characters.size() - tail; i < characters.size(); ++i) {
    shown += characters[i];
  }
  return shown;
}

std::string ShortestNumber(double value) {
  if (std::isnan(value)) return "nan";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return {text, result.ptr};
}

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
    svg = svg || std::string(names[i]) == "svg";
  }
  if (png && svg) return true;
  error = "PLplot has no pngcairo and svg devices (Debian: plplot-driver-cairo, libplplot17)";
  return false;
}

ReportSpectra SpectraOf(const ReportFigure& f) {
  std::vector<double> removed(f.input.size());
  for (std::size_t i = 0; i < removed.size(); ++i) removed[i] = f.input[i] - f.rebuilt[i];
  ReportSpectra spectra;
  spectra.length = SpectrumSegment(f.input.size());
  spectra.levels = {SpectrumLevels(f.input, spectra.length),
                    SpectrumLevels(f.output, spectra.length),
                    SpectrumLevels(removed, spectra.length)};
  return spectra;
}

bool DrawReport(const ReportFigure& figure, const FigureFile& png, const FigureFile& svg,
                std::string& error, const ReportSpectra* spectra) {
  if (!ReportDevicesAvailable(error)) return false;
  // Worked out once for both files.
  std::optional<ReportSpectra> own;
  if (spectra == nullptr) spectra = &own.emplace(SpectraOf(figure));
  // PLplot's own SVG device, which keeps text as text elements (the cairo
  // one draws every glyph as a path).
  for (const auto& [target, device] : {std::pair{png, "pngcairo"}, std::pair{svg, "svg"}}) {
    const fs::path& path = target.path;
    // Created here first, so that a file PLplot could not open is reported
    // rather than met by PLplot's own exit.
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
      std::fclose(file);
    } else {
      error = "cannot create " + target.name + ": " + std::generic_category().message(errno);
      return false;
    }
    {
      plstream pls;
      pls.sdev(device);
      pls.sfnam(path.c_str());
      pls.spage(0.0, 0.0, kReportWidth, kReportHeight, 0, 0);
      SetColours(pls);
      pls.init();
      Draw(pls, figure, *spectra);
    }  // the stream ends and its file is closed
    if (!EndsComplete(path, device == std::string("pngcairo"))) {
      error = "cannot write " + target.name + " in full: " + CutShortReason(path);
      return false;
    }
  }
  return SizeInPixels(svg, error);
}

namespace {

// What ended a drawing child, in words, with the address-space limit when
// one is set (the usual cause).
std::string ChildEnd(int status) {
  std::string what;
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = sigabbrev_np(number);
    what = "the drawing was ended by signal " + std::to_string(number) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  } else {
    what = "the plotting library stopped the drawing (status " +
           std::to_string(WEXITSTATUS(status)) + ")";
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    what += ", most likely out of memory within the address-space limit (ulimit -v) of " +
            std::to_string(limit.rlim_cur / (rlim_t{1024} * 1024)) + " MiB";
  }
  return what;
}

}  // namespace

// AddressSanitizer's allocator (GCC 12's) is not kept across fork: a lock
// another channel's thread holds in it at the fork stays held in the child,
// whose first allocation on a second thread (pango's font loading) then
// waits for ever. Under it the figure is drawn here, as before; glibc's own
// allocator and stdio are made consistent at fork.
#if defined(__SANITIZE_ADDRESS__)
#define VARDEL_DRAW_IN_PROCESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARDEL_DRAW_IN_PROCESS 1
#endif
#endif

bool DrawReportApart(const ReportFigure& figure, const FigureFile& png, const FigureFile& svg,
                     std::string& error, const ReportSpectra* spectra, bool& broke) {
  broke = false;
#ifdef VARDEL_DRAW_IN_PROCESS
  return DrawReport(figure, png, svg, error, spectra);
#endif
  int reason[2] = {-1, -1};
  if (::pipe2(reason, O_CLOEXEC) != 0) {
    error = "cannot start the drawing: " + std::generic_category().message(errno);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    error = "cannot start the drawing: " + std::generic_category().message(errno);
    ::close(reason[0]);
    ::close(reason[1]);
    return false;
  }
  if (child == 0) {
    // The parent's handlers would take its files away: here, every signal
    // does what it does by default.
    for (int number = 1; number < NSIG; ++number) {
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        std::signal(number, SIG_DFL);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::close(reason[0]);
    std::string child_error;
    const bool drawn = DrawReport(figure, png, svg, child_error, spectra);
    if (!drawn) {
      const char* text = child_error.c_str();
      std::size_t left = child_error.size();
      while (left > 0) {
        const ssize_t wrote = ::write(reason[1], text, left);
        if (wrote <= 0) break;
        text += wrote;
        left -= static_cast<std::size_t>(wrote);
      }
    }
    // No exit handlers nor destructors: the files are the parent's.
    ::_exit(drawn ? 0 : 3);
  }
  ::close(reason[1]);
  std::string told;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(reason[0], buffer, sizeof buffer);
    if (got > 0) {
      told.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(reason[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      error = "cannot follow the drawing: " + std::generic_category().message(errno);
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  broke = !(WIFEXITED(status) && WEXITSTATUS(status) == 3 && !told.empty());
  error = broke ? ChildEnd(status) : told;
  return false;
}
