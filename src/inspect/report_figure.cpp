#include "inspect/report_figure.hpp"

#include <plstream.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "inspect/figure_files.hpp"
#include "inspect/report_panels.hpp"
#include "inspect/report_plot.hpp"
#include "vardel/frequency_levels.hpp"

namespace fs = std::filesystem;

namespace report {

namespace {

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
  // A title longer than the page holds at its size (a long name with the
  // options of the run) is drawn smaller, by its count of characters.
  const std::string title = PlainText(f.title);
  constexpr double kTitleCharacters = 96.0;
  const double characters = static_cast<double>(title.size());
  pls.schr(0.0, kTextScale * 1.2 * std::min(1.0, kTitleCharacters / characters));
  pls.ptex(0.5, 0.975, 1.0, 0.0, 0.5, title.c_str());
  pls.schr(0.0, kTextScale);
  pls.ptex(0.5, 0.952, 1.0, 0.0, 0.5, PlainText(f.subtitle).c_str());

  DrawSignalPanel(pls, f, time, x_end);
  DrawRemovedPanel(pls, f, time, x_end);
  DrawHeatPanel(pls, f, time, x_end, range);
  DrawLinesPanel(pls, f, time, x_end, range);
  DrawSpectrumPanel(pls, f, spectra);
}

}  // namespace

}  // namespace report

FigureResult ReportDevicesAvailable() {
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
  if (png && svg) return {};
  return FigureFault{
      "PLplot has no pngcairo and svg devices (Debian: plplot-driver-cairo, libplplot17)"};
}

ReportSpectra SpectraOf(const ReportFigure& f) {
  std::vector<double> removed(f.input.size());
  for (std::size_t i = 0; i < removed.size(); ++i) removed[i] = f.input[i] - f.rebuilt[i];
  ReportSpectra spectra;
  spectra.length = vardel::SpectrumSegment(f.input.size());
  spectra.levels = {vardel::SpectrumLevels(f.input, spectra.length),
                    vardel::SpectrumLevels(f.output, spectra.length),
                    vardel::SpectrumLevels(removed, spectra.length)};
  return spectra;
}

FigureResult DrawReport(const ReportFigure& figure, const FigureFile& png, const FigureFile& svg,
                        const ReportSpectra* spectra) {
  if (FigureResult devices = ReportDevicesAvailable(); !devices) return devices;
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
      return FigureFault{"cannot create " + target.name + ": " +
                         std::generic_category().message(errno)};
    }
    {
      plstream pls;
      pls.sdev(device);
      pls.sfnam(path.c_str());
      pls.spage(0.0, 0.0, kReportWidth, kReportHeight, 0, 0);
      report::SetColours(pls);
      pls.init();
      report::Draw(pls, figure, *spectra);
    }  // the stream ends and its file is closed
    if (!EndsComplete(path, device == std::string("pngcairo"))) {
      return FigureFault{"cannot write " + target.name + " in full: " + CutShortReason(path)};
    }
  }
  return SizeInPixels(svg, kReportWidth, kReportHeight);
}
