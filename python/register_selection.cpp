// vardel._core: the whole job in one call, a rebuild from the caller's own
// cut IMFs, and what a Choice gives beyond the walk's own arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

namespace {

// Binds process and rebuild as module functions and adds three properties to the Choice class,
// which must already be registered. Both functions first turn their Python arguments into C++
// vectors, then run the library with the GIL released, and take it back before raising an error or
// building arrays. process pairs each resulting Choice with its Decomposition object. The
// properties removed and all_exponents are worked out from that decomposition on first reading and
// kept in the Choice, so later readings, or a Choice unpickled with them, need no decomposition.
const vardel::Decomposition& SourceOf(const PyChoice& choice, const char* what) {
  if (choice.decomposition.is_none()) {
    RaiseInvalid(std::string("this Choice has no decomposition to work out its ") + what + " from");
  }
  return choice.decomposition.cast<const PyDecomposition&>().decomposition;
}

std::span<const double> OutputOf(const PyChoice& choice) {
  const py::array_t<double, py::array::c_style> output =
      py::array_t<double, py::array::c_style>::ensure(choice.output);
  if (!output) throw py::error_already_set();
  return {output.data(), static_cast<std::size_t>(output.size())};
}

// Every integer of a 1-D array-like as int32, or a TypeError or ValueError
// naming the argument.
std::vector<int32_t> Int32sOf(const py::handle& values, const char* what) {
  const py::module_ numpy = py::module_::import("numpy");
  // asarray accepts lists as well as arrays; a bare number becomes a 0-D array and is refused just
  // below.
  const py::array array = numpy.attr("asarray")(values);
  if (array.ndim() != 1) {
    RaiseInvalid(std::string(what) + " must be a 1-D array, not " + std::to_string(array.ndim()) +
                 "-D");
  }
  const char kind = array.dtype().kind();
  // An empty list becomes a float64 array in NumPy, so the kind is only tested when there are
  // elements. Booleans have kind 'b' and are refused like floats.
  if (array.size() > 0 && kind != 'i' && kind != 'u') {
    throw py::type_error(std::string(what) + " must hold integers, not dtype " +
                         std::string(py::str(array.dtype())));
  }
  const py::array_t<int64_t, py::array::c_style> wide =
      numpy.attr("asarray")(array, py::arg("dtype") = "int64");
  // Unsigned values are compared before conversion, in the original array: as int64, the uint64
  // value 18446744073709551615 turns into -1 and would pass the range test in the loop.
  if (kind == 'u' && array.size() > 0 &&
      numpy.attr("any")(array.attr("__gt__")(std::numeric_limits<int32_t>::max())).cast<bool>()) {
    RaiseInvalid(std::string(what) + " holds values beyond 32-bit integers");
  }
  std::vector<int32_t> result(static_cast<std::size_t>(wide.size()));
  for (std::size_t i = 0; i < result.size(); ++i) {
    const int64_t v = wide.data()[i];
    // A signed 2147483648 at index 3 stops here, and the message names both the value and the
    // index.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      RaiseInvalid(std::string(what) + " holds " + std::to_string(v) + " at index " +
                   std::to_string(i) + ", beyond 32-bit integers");
    }
    result[i] = static_cast<int32_t>(v);
  }
  return result;
}

// Checks the shape first, computes without the GIL, then gives the output the shape the samples
// had.
py::tuple Process(const py::handle& samples, int32_t num_imf, double threshold,
                  std::optional<int32_t> threads, double dither, uint64_t seed, int32_t crossfade,
                  bool keep_residue) {
  const py::module_ numpy = py::module_::import("numpy");
  const int dimensions = numpy.attr("ndim")(samples).cast<int>();
  if (dimensions != 1 && dimensions != 2) {
    RaiseInvalid("samples must be a 1-D array or a 2-D array (frames, channels), not " +
                 std::to_string(dimensions) + "-D");
  }
  const py::tuple shape = numpy.attr("shape")(samples);
  const auto frames = shape[0].cast<py::ssize_t>();
  const py::ssize_t channels = dimensions == 2 ? shape[1].cast<py::ssize_t>() : 1;
  // The count is narrowed to int32_t in the library call, so a larger one has to be refused before
  // that.
  if (channels > std::numeric_limits<int32_t>::max()) {
    RaiseInvalid("samples have " + std::to_string(channels) + " channels");
  }
  const std::vector<double> values = SamplesOf(samples, "samples", dimensions);
  vardel::ChooseOptions options = RebuildOptions(crossfade, keep_residue);
  options.threads = ThreadsArgument(threads);
  SignalCheck check;
  // The callback holds a reference to check, which therefore has to stay alive until the library
  // call returns.
  options.keep_going = [&] { return check(); };
  // The lambda bounds the release of the GIL: it is held again once the result is returned, before
  // Raise or any Python object is touched.
  vardel::Result<vardel::Processed> processed = [&] {
    py::gil_scoped_release release;
    return vardel::Process(values, static_cast<int32_t>(channels), num_imf, threshold, options,
                           vardel::Dither{dither, seed});
  }();
  if (!processed) Raise(processed.error());
  py::list choices;
  // Choices and decompositions correspond by index, and both are moved out, so processed must not
  // be read for them afterwards.
  for (std::size_t c = 0; c < processed->choices.size(); ++c) {
    py::object decomposition =
        py::cast(PyDecomposition{std::move(processed->decompositions[c]), {}});
    choices.append(py::cast(MakeChoice(std::move(processed->choices[c]), decomposition)));
  }
  // Samples of shape (48000, 2) give an output of shape (48000, 2), and a 1-D input gives a 1-D
  // output.
  std::vector<py::ssize_t> out_shape{frames};
  if (dimensions == 2) out_shape.push_back(channels);
  return py::make_tuple(Owned(std::move(processed->output), out_shape), choices);
}

py::array Rebuild(const PyDecomposition& d, const py::handle& cut_imf,
                  std::optional<int32_t> num_imf, int32_t crossfade, bool keep_residue) {
  // A negative number from the caller is refused because -1 is what the library call below
  // receives when num_imf is None.
  if (num_imf && *num_imf < 0) {
    RaiseInvalid("num_imf must be 0 or more, not " + std::to_string(*num_imf));
  }
  const std::vector<int32_t> cuts = Int32sOf(cut_imf, "cut_imf");
  vardel::Result<std::vector<double>> rebuilt = [&] {
    py::gil_scoped_release release;
    return vardel::Rebuild(d.decomposition, cuts, num_imf.value_or(-1),
                           RebuildOptions(crossfade, keep_residue));
  }();
  if (!rebuilt) Raise(rebuilt.error());
  // The size is read before the vector is moved from on the next line.
  const auto samples = static_cast<py::ssize_t>(rebuilt->size());
  return Owned(std::move(*rebuilt), {samples});
}

}  // namespace

// Needs m to have its Choice class already, since m.attr looks it up.
void RegisterSelection(py::module_& m) {
  m.def("process", &Process, py::arg("samples"), py::arg("num_imf"), py::arg("threshold"),
        py::kw_only(), py::arg("threads") = py::none(), py::arg("dither") = 0.0,
        py::arg("seed") = 0, py::arg("crossfade") = 0, py::arg("keep_residue") = true);
  m.def("rebuild", &Rebuild, py::arg("decomposition"), py::arg("cut_imf"),
        py::arg("num_imf") = py::none(), py::kw_only(), py::arg("crossfade") = 0,
        py::arg("keep_residue") = true);

  auto choice = py::reinterpret_borrow<py::class_<PyChoice>>(m.attr("Choice"));
  choice.def_property_readonly(
      "removed",
      [](PyChoice& c) {
        // None marks a value not worked out yet. If the work fails, Raise leaves it None and the
        // next reading tries again.
        if (c.removed.is_none()) {
          const vardel::Decomposition& d = SourceOf(c, "removed part");
          vardel::Result<std::vector<double>> removed = vardel::Removed(d, OutputOf(c));
          if (!removed) Raise(removed.error());
          const auto samples = static_cast<py::ssize_t>(removed->size());
          c.removed = Owned(std::move(*removed), {samples});
        }
        return c.removed;
      },
      "(samples,) float64, what the rebuild took out: the decomposed signal minus output");
  // Derived from the number of windows alone, so it is not cached and works without a
  // decomposition.
  choice.def_property_readonly(
      "window_starts",
      [](const PyChoice& c) { return Owned(vardel::WindowStarts(c.windows), {c.windows}); },
      "(windows,) int64, the first sample of each window: 0, 1024, 2048, ...");
  choice.def_property_readonly(
      "all_exponents",
      [](PyChoice& c) {
        if (c.all_exponents.is_none()) {
          const vardel::Decomposition& d = SourceOf(c, "exponents");
          // Apart from the interrupt callback the options keep their defaults; the number of IMFs
          // comes from the Choice itself.
          vardel::ChooseOptions options;
          SignalCheck check;
          options.keep_going = [&] { return check(); };
          vardel::Result<std::vector<double>> exponents = [&] {
            py::gil_scoped_release release;
            return vardel::WindowExponents(d, c.num_imf, options);
          }();
          if (!exponents) Raise(exponents.error());
          // One row for each window and one column for each IMF, so 5 windows of 8 IMFs give shape
          // (5, 8).
          c.all_exponents = Owned(std::move(*exponents), {c.windows, c.num_imf});
        }
        return c.all_exponents;
      },
      "(windows, num_imf) float64, every window's Hurst exponent of every IMF (column k - 1).");
}

}  // namespace vardel_python
