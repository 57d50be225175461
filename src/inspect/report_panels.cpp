#include "inspect/report_panels.hpp"

#include <cstdio>

#include "vardel/vardel.hpp"

namespace report {

namespace {

bool OnScale(double threshold, const Range& range) {
  return threshold >= range.lo && threshold <= range.hi;
}

// How a panel shows the threshold: `drawn_as` when it is on the scale, a
// triangle at the edge it lies beyond when it is not.
std::string ThresholdNote(double threshold, const Range& range, const std::string& drawn_as) {
  const std::string named = "threshold " + vardel::ThresholdText(threshold);
  if (std::isnan(threshold)) return named + " (no exponent exceeds it)";
  if (OnScale(threshold, range)) return named + ": " + drawn_as;
  return named +
         (threshold > range.hi ? " lies above the scale \u25b2" : " lies below the scale \u25bc");
}

int ColourStep(double h, const Range& range) {
  const double at = (h - range.lo) / (range.hi - range.lo);
  return std::clamp(static_cast<int>(at * kColourSteps), 0, kColourSteps - 1);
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

}  // namespace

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

}  // namespace report
