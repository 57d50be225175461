// vardel._core: reading and writing signal files, and the checks of the
// samples a file is written with.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

namespace {

// Moves samples between files and Python arrays, and checks samples against the info they would be
// written with. Values coming from Python pass through SamplesOf into a flat vector of doubles,
// and those going back are moved into an array. The library calls that write or scan samples run
// with the GIL released, whereas raising and building Python objects need it held, so a failed
// result is looked at after the scope that released the GIL has ended.
py::tuple Read(const std::string& path) {
  std::optional<vardel::Signal> signal = ReadOrRaise(path);
  // Both counts are taken while the samples are still in the signal, since the next statement
  // moves them out.
  const auto frames = static_cast<py::ssize_t>(signal->frames());
  const auto channels = static_cast<py::ssize_t>(signal->channels());
  return py::make_tuple(Owned(std::move(signal->samples), {frames, channels}), signal->info);
}

int64_t Write(const std::string& path, const py::handle& samples, const vardel::StreamInfo& info) {
  CheckPath(path);
  // Just a numpy array can count as 2-D here. A nested list goes the 1-D way, and is refused below
  // when info has more than one channel.
  const bool two_d =
      py::isinstance<py::array>(samples) && py::reinterpret_borrow<py::array>(samples).ndim() == 2;
  std::vector<double> values;
  if (!two_d && info.channels > 1) {
    RaiseInvalid("samples of " + std::to_string(info.channels) +
                 " channels must be a 2-D array (frames, channels)");
  }
  if (two_d) {
    const auto columns = py::reinterpret_borrow<py::array>(samples).shape(1);
    // A channel count below 1 in info is taken as 1, so an array of shape (100, 1) passes with
    // channels 0, and one of shape (100, 2) does not.
    if (columns != std::max(info.channels, 1)) {
      RaiseInvalid("samples have " + std::to_string(columns) + " channels, info has " +
                   std::to_string(info.channels));
    }
    values = SamplesOf(samples, "samples", 2);
  } else {
    values = SamplesOf(samples, "samples", 1);
  }
  if (values.empty()) {
    RaiseInvalid("samples are empty: a sound file of no frames is not written");
  }
  // The lambda bounds the release: the GIL is back when it returns, before Raise touches Python.
  vardel::Result<int64_t> written = [&] {
    py::gil_scoped_release release;
    return vardel::WriteSignal(path, values, info);
  }();
  if (!written) Raise(written.error());
  return *written;
}

void WriteDump(const std::string& path, const py::handle& samples) {
  CheckPath(path);
  const std::vector<double> values = SamplesOf(samples, "samples", 1);
  if (values.empty()) RaiseInvalid("samples are empty: a dump of no samples is not written");
  vardel::Result<bool> written = [&] {
    py::gil_scoped_release release;
    return vardel::WriteDump(path, values);
  }();
  if (!written) Raise(written.error());
}

}  // namespace

void RegisterFiles(py::module_& m) {
  m.def("read", &Read, py::arg("path"));
  m.def("write", &Write, py::arg("path"), py::arg("samples"), py::arg("info"));
  m.def("write_dump", &WriteDump, py::arg("path"), py::arg("samples"));
  m.def(
      "check_samples",
      [](const py::handle& samples, const vardel::StreamInfo& info) {
        const bool two_d = py::isinstance<py::array>(samples) &&
                           py::reinterpret_borrow<py::array>(samples).ndim() == 2;
        const std::vector<double> values = SamplesOf(samples, "samples", two_d ? 2 : 1);
        // Success gives None to Python; a refusal comes out as the exception Raise picks.
        vardel::Result<bool> checked = [&] {
          py::gil_scoped_release release;
          return vardel::CheckSamples(values, info);
        }();
        if (!checked) Raise(checked.error());
      },
      py::arg("samples"), py::arg("info"));
  m.def(
      "count_saturated",
      [](const py::handle& samples, const vardel::StreamInfo& info) {
        const std::vector<double> values = SamplesOf(samples, "samples", 1);
        // The count is a plain C++ value, and pybind11 turns it into a Python object after this
        // release has ended.
        py::gil_scoped_release release;
        return vardel::CountSaturated(values, info);
      },
      py::arg("samples"), py::arg("info"));
}

}  // namespace vardel_python
