// The report figure's drawing kit: its colours, panel boxes and axes, and
// the pieces each panel draws with (traces, legends, marks), over PLplot.
#pragma once

#include <plstream.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inspect/report_figure.hpp"

namespace report {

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
// How far below the loudest level the spectra's scale reaches.
constexpr double kSpectrumRange = 100.0;

// Where the figure's time axis puts sample `s`.
struct TimeAxis {
  double samplerate;
  double At(double s) const { return samplerate > 0.0 ? s / samplerate : s; }
  const char* Label() const { return samplerate > 0.0 ? "time (s)" : "sample"; }
};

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

// A column legend right of the viewport, level with its middle: coloured
// boxes or lines of the given styles and widths.
struct LegendEntry {
  std::string text;
  PLINT colour;
  PLINT style = 1;
  PLFLT width = 2.0;
};

// PLplot reads '#' as the start of an escape sequence: `text` with each
// doubled.
std::string PlainText(const std::string& text);

// The samples one window's choice rebuilds: its first half, and for the
// last window everything up to the end.
std::pair<int64_t, int64_t> Governed(const ReportFigure& f, std::size_t i);

// A step of 1, 2 or 5 times a power of ten that puts three to five labels
// on an axis spanning `span`: the panels are too short for PLplot's own.
double TickStep(double span);

void Viewport(plstream& pls, const Box& box);

// A title on the left above the current viewport.
void PanelTitle(plstream& pls, const std::string& title);

void FillRectangle(plstream& pls, double x0, double x1, double y0, double y1);

// A signal as a line, or, when it has far more samples than the plot has
// pixels, as the band between each column's lowest and highest sample.
void DrawTrace(plstream& pls, std::span<const double> signal, const TimeAxis& time, int colour,
               double width = 1.0);

void LegendRight(plstream& pls, const std::vector<LegendEntry>& entries, PLINT kind,
                 PLINT columns = 1, PLFLT y_offset = 0.0);

// The largest finite magnitude of `signal` (0 for none).
double Peak(std::span<const double> signal);

// A small triangle at (x, y) in world units, pointing up or down, `dx`
// and `dy` its half width and height.
void Triangle(plstream& pls, double x, double y, bool up, double dx, double dy);

}  // namespace report
