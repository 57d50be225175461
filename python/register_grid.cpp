// vardel._core: a grid of (num_imf, threshold) on one input, as
// vardel-sweep runs it, and the grid's parts vardel-batch takes from the
// library (its lists, names and texts) so that both programs agree.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

namespace {

// The grid's parts, for vardel-batch: the library's own rule for the
// values, the names and the texts, so that it and vardel-sweep agree.
template <typename T>
std::vector<T> ListOrRaise(vardel::Result<std::vector<T>>&& parsed) {
  // The error is raised from here, so the bindings below can return the list without a test of
  // their own.
  if (!parsed) Raise(parsed.error());
  return std::move(*parsed);
}

// Reads the file, turns the pairs into grid points and runs the library's sweep without the GIL,
// taking it back for each call of write. The rows come back as a list once the whole sweep has
// ended.
py::list Sweep(const std::string& path, const std::vector<std::pair<int32_t, double>>& points,
               const py::object& write, std::optional<int32_t> threads, double dither,
               uint64_t seed, int32_t crossfade, bool keep_residue) {
  // Reading comes first, so an unreadable file is reported before a bad point.
  std::optional<vardel::Signal> signal = ReadOrRaise(path);
  std::vector<vardel::GridPoint> grid;
  grid.reserve(points.size());
  for (const auto& [num_imf, threshold] : points) {
    if (num_imf < 0) {
      RaiseInvalid("num_imf must be 0 or more, not " + std::to_string(num_imf));
    }
    grid.push_back({num_imf, threshold});
  }
  vardel::SweepOptions options;
  options.threads = ThreadsArgument(threads);
  options.method.dither = {dither, seed};
  options.method.crossfade = crossfade;
  options.method.keep_residue = keep_residue;
  SignalCheck check;
  // Both hooks hold references to locals of this function, which is sound because the sweep ends
  // before they go out of scope.
  options.keep_going = [&] { return check(); };
  // An exception of the caller's function, raised again once the sweep is
  // out of the library.
  std::optional<py::error_already_set> raised;
  if (!write.is_none()) {
    options.write = [&](const vardel::GridOutput& output) -> vardel::Result<bool> {
      // The sweep runs with the GIL released, and the arrays, the texts and the call of write all
      // need it. It is taken outside the try, so it is still held while the handler stores the
      // exception.
      py::gil_scoped_acquire gil;
      try {
        // The divisor is kept at 1 or more, as a count of 0 would divide by zero. With 2 channels,
        // 6 interleaved values make 3 frames.
        const auto channels =
            static_cast<py::ssize_t>(output.info->channels < 1 ? 1 : output.info->channels);
        const auto frames = static_cast<py::ssize_t>(output.interleaved.size()) / channels;
        std::vector<double> copy(output.interleaved.begin(), output.interleaved.end());
        write(FsText(output.file), Owned(std::move(copy), {frames, channels}), *output.info,
              std::vector<vardel::SweepRow>(output.rows.begin(), output.rows.end()));
        return true;
      } catch (py::error_already_set& error) {
        // The Python exception is kept aside and the library is told of a cancel instead, so
        // nothing is thrown through its code.
        raised = std::move(error);
        return vardel::MakeError(vardel::ErrorKind::cancelled);
      }
    };
  }
  vardel::Result<std::vector<vardel::SweepRow>> rows = [&] {
    py::gil_scoped_release release;
    return vardel::Sweep(*signal, grid, options);
  }();
  // This goes before the test of rows: the cancelled error returned by the hook would otherwise
  // hide the caller's own exception.
  if (raised) throw std::move(*raised);
  if (!rows) Raise(rows.error());
  return py::cast(std::move(*rows));
}

}  // namespace

void RegisterGrid(py::module_& m) {
  m.def(
      "parse_num_imf_list",
      [](const std::string& text) { return ListOrRaise(vardel::ParseNumImfList(text)); },
      py::arg("text"));
  m.def(
      "parse_threshold_list",
      [](const std::string& text) { return ListOrRaise(vardel::ParseThresholdList(text)); },
      py::arg("text"));
  m.def("threshold_text", &vardel::ThresholdText, py::arg("threshold"),
        "The shortest text that reads back as the same double, as grid file names show it.");
  m.def("average_text", &vardel::AverageText, py::arg("average"),
        "The first-IMF average as Vardel prints it (six significant digits, nan, -nan).");
  m.def(
      "grid_file_name",
      [](int32_t num_imf, double threshold, const std::string& input_path,
         const std::optional<vardel::StreamInfo>& info, double dither, uint64_t seed,
         int32_t crossfade, bool keep_residue) {
        // The method's options are part of the name, so they have to equal those of the run whose
        // files are being named.
        vardel::MethodOptions method;
        method.dither = {dither, seed};
        method.crossfade = crossfade;
        method.keep_residue = keep_residue;
        if (!info) return FsText(vardel::GridFileName(num_imf, threshold, input_path, method));
        // With info given, a Signal is put together without samples: path, info and the sound flag
        // are what is filled in for the name, and no file is read.
        vardel::Signal input;
        input.path = input_path;
        input.info = *info;
        input.sound = true;
        return FsText(vardel::GridFileName(num_imf, threshold, input, method));
      },
      py::arg("num_imf"), py::arg("threshold"), py::arg("input_path"), py::arg("info") = py::none(),
      py::kw_only(), py::arg("dither") = 0.0, py::arg("seed") = 0, py::arg("crossfade") = 0,
      py::arg("keep_residue") = true);
  // From write on the arguments are taken by keyword only, so a call reads sweep(path, points,
  // write=f).
  m.def("sweep", &Sweep, py::arg("path"), py::arg("points"), py::kw_only(),
        py::arg("write") = py::none(), py::arg("threads") = py::none(), py::arg("dither") = 0.0,
        py::arg("seed") = 0, py::arg("crossfade") = 0, py::arg("keep_residue") = true);
}

}  // namespace vardel_python
