#include "inspect/report_plot.hpp"

#include "vardel/vardel.hpp"

namespace report {

// PLplot reads '#' as the start of an escape sequence.
std::string PlainText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '#') escaped += '#';
  }
  return escaped;
}

// The samples one window's choice rebuilds: its first half, and for the
// last window everything up to the end.
std::pair<int64_t, int64_t> Governed(const ReportFigure& f, std::size_t i) {
  const int64_t from = f.windows[i].start;
  const int64_t to =
      i + 1 == f.windows.size() ? static_cast<int64_t>(f.input.size()) : from + vardel::kWindowHop;
  return {from, to};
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

void FillRectangle(plstream& pls, double x0, double x1, double y0, double y1) {
  const PLFLT x[4] = {x0, x1, x1, x0};
  const PLFLT y[4] = {y0, y0, y1, y1};
  pls.fill(4, x, y);
}

// A signal as a line, or, when it has far more samples than the plot has
// pixels, as the band between each column's lowest and highest sample.
void DrawTrace(plstream& pls, std::span<const double> signal, const TimeAxis& time, int colour,
               double width) {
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

void LegendRight(plstream& pls, const std::vector<LegendEntry>& entries, PLINT kind, PLINT columns,
                 PLFLT y_offset) {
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

// A small triangle at (x, y) in world units, pointing up or down, `size`
// given in the fraction of the window's height and width.
void Triangle(plstream& pls, double x, double y, bool up, double dx, double dy) {
  const double tip = up ? y + dy : y - dy;
  const PLFLT xs[3] = {x - dx, x + dx, x};
  const PLFLT ys[3] = {y, y, tip};
  pls.fill(3, xs, ys);
}

}  // namespace report
