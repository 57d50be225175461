// report.png and report.svg: one channel's run at a glance, drawn with
// PLplot's cairo devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "inspect/inspection.hpp"

inline constexpr int32_t kReportWidth = 1600;  // pixels of the PNG, user units of the SVG
inline constexpr int32_t kReportHeight = 1200;

struct ReportFigure {
  std::string title;     // the input and the settings
  std::string subtitle;  // what the walk found
  std::span<const double> input;
  std::span<const double> rebuilt;
  double samplerate = 0.0;  // 0: the time axis counts samples
  int32_t num_imf = 0;
  double threshold = 0.0;
  std::span<const InspectedWindow> windows;
};

// Whether PLplot has the devices the report needs; the reason when not.
bool ReportDevicesAvailable(std::string& error);

// Draws `figure` once into `png` and once into `svg`. False, with the
// reason in `error`, when a file cannot be created or was not written in
// full.
bool DrawReport(const ReportFigure& figure, const std::filesystem::path& png,
                const std::filesystem::path& svg, std::string& error);
