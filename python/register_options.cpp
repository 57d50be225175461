// vardel._core: the options that change a result (their check, tag and
// words, the dither's noise) and the facts of exact digital silence.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

// Gathers the settings that alter a result into the library's option structs, and gives Python
// their check, their file-name tag and their wording, together with the dither noise and the
// search for exact silence. The check, the tag and the text all build their struct through one
// helper, so the same four arguments mean the same in each. RebuildOptions stays outside the
// unnamed namespace because choose, in register_method.cpp, calls it too; it leaves threads and
// the stop hook for its caller to set.
vardel::ChooseOptions RebuildOptions(int32_t crossfade, bool keep_residue) {
  vardel::ChooseOptions options;
  options.crossfade = crossfade;
  options.keep_residue = keep_residue;
  return options;
}

namespace {

// Dither and seed travel together as one value, in that order; swapped, they would be read as each
// other.
vardel::MethodOptions MethodOf(double dither, uint64_t seed, int32_t crossfade, bool keep_residue) {
  vardel::MethodOptions method;
  method.dither = {dither, seed};
  method.crossfade = crossfade;
  method.keep_residue = keep_residue;
  return method;
}

}  // namespace

void RegisterOptions(py::module_& m) {
  // Taken from the library's constants, so Python code can use the limits without repeating their
  // numbers.
  m.attr("MAX_CROSSFADE") = vardel::kMaxCrossfade;
  m.attr("SILENCE_RUN") = vardel::kSilenceRun;
  m.attr("SILENCE_PERCENT") = vardel::kSilencePercent;

  // The class must be registered for exact_silence to return its results: pybind11 cannot convert
  // a type it does not know. The fields are read-only, so a report stays as it was measured.
  py::class_<vardel::Silence>(m, "Silence")
      .def_readonly("channel", &vardel::Silence::channel, "from 1")
      .def_readonly("samples", &vardel::Silence::samples)
      .def_readonly("silent", &vardel::Silence::silent,
                    "samples in runs of SILENCE_RUN or more exact zeros")
      .def_readonly("runs", &vardel::Silence::runs)
      .def_readonly("longest", &vardel::Silence::longest, "the longest run of exact zeros")
      .def_readonly("warn", &vardel::Silence::warn,
                    "at least SILENCE_PERCENT % of the samples are silent so")
      .def_property_readonly("percent", &vardel::Silence::percent)
      .def("__repr__", [](const vardel::Silence& s) {
        return "<vardel.Silence: channel " + std::to_string(s.channel) + ", " +
               std::to_string(s.silent) + " of " + std::to_string(s.samples) + ">";
      });

  m.def(
      "exact_silence",
      [](const py::handle& samples) {
        // Asking numpy and not testing for an array lets nested lists count as 2-D as well: [[0,
        // 0], [0, 0], [0, 0]] has 2 dimensions and 2 channels.
        const py::module_ numpy = py::module_::import("numpy");
        const int dimensions = numpy.attr("ndim")(samples).cast<int>();
        // Refuses a single number too, which numpy gives 0 dimensions.
        if (dimensions != 1 && dimensions != 2) {
          RaiseInvalid("samples must be a 1-D array or a 2-D array (frames, channels)");
        }
        const py::tuple shape = numpy.attr("shape")(samples);
        // The flat vector made next no longer shows the channels, so their count is read from the
        // shape first: (48000, 2) gives 2, and a 1-D input gives 1.
        const auto channels = dimensions == 2 ? shape[1].cast<int32_t>() : 1;
        const std::vector<double> values = SamplesOf(samples, "samples", dimensions);
        py::gil_scoped_release release;
        return vardel::ExactSilence(values, channels);
      },
      py::arg("samples"));
  m.def(
      "dither_noise",
      [](std::size_t count, uint64_t seed, int32_t channel, std::size_t first) {
        // The noise is made without the GIL, but wrapping it in an array needs the GIL, hence the
        // inner scope.
        std::vector<double> noise = [&] {
          py::gil_scoped_release release;
          return vardel::DitherNoise(count, seed, channel, first);
        }();
        return Owned(std::move(noise), {static_cast<py::ssize_t>(count)});
      },
      py::arg("count"), py::arg("seed") = 0, py::arg("channel") = 0, py::arg("first") = 0);
  m.def(
      "check_method_options",
      [](double dither, uint64_t seed, int32_t crossfade, bool keep_residue) {
        // Bad values end in an exception and good ones in None, so a caller can test its options
        // before any long work.
        vardel::Result<bool> valid =
            vardel::CheckMethodOptions(MethodOf(dither, seed, crossfade, keep_residue));
        if (!valid) Raise(valid.error());
      },
      py::arg("dither") = 0.0, py::arg("seed") = 0, py::arg("crossfade") = 0,
      py::arg("keep_residue") = true,
      "ValueError for a dither that is negative or not finite, or a cross-fade outside 0 .. "
      "1024.");
  m.def(
      "method_options_tag",
      [](double dither, uint64_t seed, int32_t crossfade, bool keep_residue) {
        return vardel::MethodOptionsTag(MethodOf(dither, seed, crossfade, keep_residue));
      },
      py::arg("dither") = 0.0, py::arg("seed") = 0, py::arg("crossfade") = 0,
      py::arg("keep_residue") = true,
      "The options as output names carry them (\"_d0.001s7_x256_nores\"); empty when off.");
  m.def(
      "method_options_text",
      [](double dither, uint64_t seed, int32_t crossfade, bool keep_residue) {
        return vardel::MethodOptionsText(MethodOf(dither, seed, crossfade, keep_residue));
      },
      py::arg("dither") = 0.0, py::arg("seed") = 0, py::arg("crossfade") = 0,
      py::arg("keep_residue") = true,
      "The options in words, as summaries show them (\"none\" when off).");
}

}  // namespace vardel_python
