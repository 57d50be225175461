// The report figure's five panels: the signal and the part taken out, the
// exponents as a heat map and as lines, and the spectra.
#pragma once

#include <plstream.h>

#include "inspect/report_figure.hpp"
#include "inspect/report_plot.hpp"

namespace report {

// The exponents' scale, with the threshold on it unless it lies far off.
Range ExponentRange(const ReportFigure& f);

// Colour map 1 for `range`: blue below the threshold, white at it, red above.
void SetExponentScale(plstream& pls, const Range& range, double threshold);

// What the output file holds beside the input, on the input's scale.
void DrawSignalPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end);
// The part taken out, on a scale of its own.
void DrawRemovedPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end);
// The candidates' exponents window by window as colours, the cut IMF over
// them, and their keys.
void DrawHeatPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end,
                   const Range& range);
// The candidates' exponents as lines, the threshold across them.
void DrawLinesPanel(plstream& pls, const ReportFigure& f, const TimeAxis& time, double x_end,
                    const Range& range);
// Input, output file and the part taken out against frequency.
void DrawSpectrumPanel(plstream& pls, const ReportFigure& f, const ReportSpectra& spectra);

}  // namespace report
