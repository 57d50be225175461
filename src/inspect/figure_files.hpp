// The report's files: checks of what PLplot left (it ignores write
// errors), the reason a file was cut short, and the SVG's size in pixels.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

// Why a step of the figure failed, in words, as vardel-inspect prints it
// after its folder ("cannot write report.png in full: File too large").
// The figure's faults are the program's own, not the library's: the
// plotting library's, or the end of the process that drew it, which hands
// its reason back as text.
struct FigureFault {
  std::string reason;
  // The drawing process was ended by a signal or by an exit of the
  // libraries' own, rather than with a reason DrawReport gave: the run goes
  // on without the figure.
  bool broke = false;
};

// Whether a step of the figure succeeded; else its fault.
class [[nodiscard]] FigureResult {
 public:
  FigureResult() = default;
  FigureResult(FigureFault fault) : fault_(std::move(fault)) {}

  bool ok() const { return !fault_; }
  explicit operator bool() const { return ok(); }
  const FigureFault& fault() const { return *fault_; }

 private:
  std::optional<FigureFault> fault_;  // nothing: done
};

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
// browser shows it as large as the PNG of `width` by `height` pixels; the
// reason when it cannot be rewritten in full.
FigureResult SizeInPixels(const FigureFile& file, int width, int height);
