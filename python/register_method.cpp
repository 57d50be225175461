// vardel._core: the method's calls on arrays: the decomposition, the
// window walk, Higuchi's slope, the Hurst exponent of IMF variances, the
// mean period of a row and the window count.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

namespace {

// Runs the method's steps on arrays held in memory: decompose gives an object that choose and
// hurst_emd take as input, while higuchi and mean_period work directly on one row of values.
// Arguments are checked and converted with the GIL held, and the long computations then run
// without it. The two longest, decompose and choose, also give the library a hook that calls a
// SignalCheck, by which a signal can stop them. Failures reported by the library become Python
// exceptions through Raise.
PyDecomposition Decompose(const py::handle& signal, int32_t num_imf, std::optional<int32_t> threads,
                          double dither, uint64_t seed, int32_t channel) {
  if (num_imf < 0) {
    RaiseInvalid("num_imf must be 0 or more, not " + std::to_string(num_imf));
  }
  std::vector<double> samples = SamplesOf(signal, "signal", 1);
  if (samples.empty()) RaiseInvalid("signal is empty: there is nothing to decompose");
  std::vector<std::string> diagnostics;
  vardel::DecomposeOptions options;
  options.threads = ThreadsArgument(threads);
  options.dither = {dither, seed};
  options.channel = channel;
  // Runs while the GIL is released, so it gathers plain C++ strings and touches no Python object.
  // One event may add several lines.
  options.events = [&](const vardel::DecomposeEvent& event) {
    for (std::string& line : vardel::EventLines(event)) diagnostics.push_back(std::move(line));
  };
  SignalCheck check;
  // The three progress figures are ignored; the hook is there to pass on the answer of the signal
  // check.
  options.progress = [&](int32_t, int32_t, int32_t) { return check(); };
  vardel::Result<vardel::Decomposition> decomposed = [&] {
    py::gil_scoped_release release;
    // The samples are moved in, which spares a second copy of a long signal. They must not be used
    // after this.
    return vardel::Decompose(std::move(samples), num_imf, options);
  }();
  if (!decomposed) Raise(decomposed.error());
  return PyDecomposition{std::move(*decomposed), std::move(diagnostics)};
}

// Takes the decomposition as a Python object and not as a C++ reference, because MakeChoice is
// given that object along with the result.
PyChoice Choose(const py::object& self, double threshold, std::optional<int32_t> num_imf,
                std::optional<int32_t> threads, int32_t crossfade, bool keep_residue) {
  const PyDecomposition& d = self.cast<const PyDecomposition&>();
  // Needed because -1 stands for "not given" in the call below: a caller's own -1 would pass for
  // None.
  if (num_imf && *num_imf < 0) {
    RaiseInvalid("num_imf must be 0 or more, not " + std::to_string(*num_imf));
  }
  vardel::ChooseOptions options = RebuildOptions(crossfade, keep_residue);
  options.threads = ThreadsArgument(threads);
  SignalCheck check;
  options.keep_going = [&] { return check(); };
  vardel::Result<vardel::Choice> chosen = [&] {
    py::gil_scoped_release release;
    return vardel::Choose(d.decomposition, threshold, num_imf.value_or(-1), options);
  }();
  if (!chosen) Raise(chosen.error());
  return MakeChoice(std::move(*chosen), self);
}

// The array flags make pybind11 convert the argument to contiguous doubles first, so a list or a
// strided slice can be read as one span.
double Higuchi(const py::array_t<double, py::array::c_style | py::array::forcecast>& window) {
  if (window.ndim() != 1) {
    RaiseInvalid("window must be a 1-D array, not " + std::to_string(window.ndim()) + "-D");
  }
  const std::span<const double> values(window.data(), static_cast<std::size_t>(window.size()));
  py::gil_scoped_release release;
  return vardel::Higuchi(values);
}

vardel::MeanPeriod MeanPeriodOf(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& row,
    std::optional<double> samplerate) {
  if (row.ndim() != 1) {
    RaiseInvalid("row must be a 1-D array, not " + std::to_string(row.ndim()) + "-D");
  }
  // Written as a negated comparison so that NaN is refused too, which a test for <= 0 would let
  // through.
  if (samplerate && !(*samplerate > 0.0)) {
    RaiseInvalid("samplerate must be above 0, not " +
                 std::string(py::str(py::float_(*samplerate))));
  }
  const std::span<const double> values(row.data(), static_cast<std::size_t>(row.size()));
  py::gil_scoped_release release;
  // A missing rate is passed as 0.0, which cannot be mistaken for a given one since the check
  // above refuses 0.
  return vardel::MeanPeriodOf(values, samplerate.value_or(0.0));
}

double HurstEmd(const PyDecomposition& d, int32_t first, int32_t last) {
  // The range first .. last is left to the library to judge, and its refusal is raised here.
  vardel::Result<double> hurst = vardel::HurstEmd(d.decomposition, first, last);
  if (!hurst) Raise(hurst.error());
  return *hurst;
}

}  // namespace

void RegisterMethod(py::module_& m) {
  m.def("decompose", &Decompose, py::arg("signal"), py::arg("num_imf"), py::kw_only(),
        py::arg("threads") = py::none(), py::arg("dither") = 0.0, py::arg("seed") = 0,
        py::arg("channel") = 0);
  m.def("choose", &Choose, py::arg("decomposition"), py::arg("threshold"),
        py::arg("num_imf") = py::none(), py::kw_only(), py::arg("threads") = py::none(),
        py::arg("crossfade") = 0, py::arg("keep_residue") = true);
  m.def("higuchi", &Higuchi, py::arg("window"));
  m.def("hurst_emd", &HurstEmd, py::arg("decomposition"), py::arg("first"), py::arg("last"));
  m.def("mean_period", &MeanPeriodOf, py::arg("row"), py::arg("samplerate") = py::none());
  m.def(
      "window_count", [](std::size_t samples) { return vardel::WindowCount(samples); },
      py::arg("samples"),
      "Windows of 2048 samples with a hop of 1024 in a signal of `samples` samples.");
}

}  // namespace vardel_python
