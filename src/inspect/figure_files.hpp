// The report's files: checks of what PLplot left (it ignores write
// errors), the reason a file was cut short, and the SVG's size in pixels.
#pragma once

#include <filesystem>
#include <string>

// A file the figure is drawn into: the path it is opened by and the name
// messages give it (the path may be /proc/self/fd/N).
struct FigureFile {
  std::filesystem::path path;
  std::string name;
};

// Whether the file at `path` ends as a PNG (`png`) or an SVG ends: one
// that does not was cut short.
bool EndsComplete(const std::filesystem::path& path, bool png);

// Why a file PLplot left cut short could not be written, which PLplot
// does not say.
std::string CutShortReason(const std::filesystem::path& path);

// The SVG's root sized in pixels rather than PLplot's points, so that a
// browser shows it as large as the PNG of `width` by `height` pixels;
// false, with the reason in `error`, when it cannot be rewritten in full.
bool SizeInPixels(const FigureFile& file, int width, int height, std::string& error);
