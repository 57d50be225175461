// report.png and report.svg: one channel's run at a glance, drawn with
// PLplot's cairo devices.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inspect/figure_files.hpp"
#include "inspect/inspection.hpp"

inline constexpr int32_t kReportWidth = 1600;  // pixels of the PNG, user units of the SVG
inline constexpr int32_t kReportHeight = 1200;

// The full-scale values of an integer encoding: what its extreme codes
// read back as.
struct FullScale {
  double top = 1.0;
  double bottom = -1.0;
};

struct ReportFigure {
  std::string title;     // the input and the settings, as FigureText gives them
  std::string subtitle;  // what the walk found
  std::span<const double> input;
  std::span<const double> rebuilt;      // as the stage computed it
  std::span<const double> output;       // what the output file holds: `rebuilt` saturated
  std::optional<FullScale> full_scale;  // when the output's encoding has one
  double samplerate = 0.0;              // 0: the time axis counts samples
  int32_t num_imf = 0;
  double threshold = 0.0;
  std::span<const InspectedWindow> windows;
  std::span<const double> imf_periods;  // each IMF row's mean period in samples (NaN: none)
  // The spectra's frequency axis: the input's sample rate, or the 44100 Hz
  // a text input's output is written at.
  double spectrum_samplerate = 44100.0;
};

// Whether PLplot has the devices the report needs; the reason when not.
FigureResult ReportDevicesAvailable();

// The spectra panel's curves of `figure` (input, output file, the part
// taken out): the arithmetic of the figure, apart from the drawing, so that
// it can run beside other figures' drawing.
struct ReportSpectra {
  std::size_t length = 0;                     // SpectrumSegment of the input
  std::array<std::vector<double>, 3> levels;  // vardel::SpectrumLevels of each
};
ReportSpectra SpectraOf(const ReportFigure& figure);

// Draws `figure` once into `png` and once into `svg`, with `spectra` when
// given (SpectraOf(figure)), else worked out here. The reason when a file
// cannot be created or was not written in full. One figure at a time in a
// process: PLplot keeps one drawing's state.
FigureResult DrawReport(const ReportFigure& figure, const FigureFile& png, const FigureFile& svg,
                        const ReportSpectra* spectra = nullptr);

// DrawReport in a child process under an address-space limit (in this
// process without one), whose end the caller outlives: the
// plotting, font and image libraries meet an exhausted memory (a low
// `ulimit -v`) with a crash or an exit of their own, which end only the
// child and come back here as a fault. The files are written through the
// descriptors the child inherits. Standard output and error are flushed
// first, so that nothing buffered is written twice. The fault's `broke`
// tells a child that ended so (a signal, or an exit of the libraries') from
// a reason DrawReport gave (a file that could not be written).
FigureResult DrawReportApart(const ReportFigure& figure, const FigureFile& png,
                             const FigureFile& svg, const ReportSpectra* spectra);
