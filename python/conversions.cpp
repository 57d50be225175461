// vardel._core: what the register files share to turn Python values into
// the library's and back: file names, thread counts, arrays of samples,
// paths, and a signal file read with its warnings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

py::str FsText(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

int32_t ThreadsArgument(const std::optional<int32_t>& threads) {
  if (!threads) return 0;
  if (*threads < 1) {
    RaiseInvalid("threads must be 1 or more, not " + std::to_string(*threads));
  }
  return *threads;
}

std::vector<double> SamplesOf(const py::handle& signal, const char* what, int dimensions) {
  py::module_ numpy = py::module_::import("numpy");
  py::array array = py::isinstance<py::array>(signal)
                        ? py::reinterpret_borrow<py::array>(signal)
                        : py::array(numpy.attr("asarray")(signal, py::arg("dtype") = "float64"));
  if (array.ndim() != dimensions) {
    RaiseInvalid(std::string(what) + " must be a " + std::to_string(dimensions) + "-D array, not " +
                 std::to_string(array.ndim()) + "-D");
  }
  const char kind = array.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    throw py::type_error(std::string(what) + " must hold real numbers, not dtype " +
                         std::string(py::str(array.dtype())));
  }
  std::vector<double> values(static_cast<std::size_t>(array.size()));
  if (values.empty()) return values;  // nothing to copy, and no storage to copy into
  std::vector<py::ssize_t> shape(array.shape(), array.shape() + array.ndim());
  // A view on the vector that does not own it: numpy copies into it.
  py::array target(py::dtype::of<double>(), shape, {}, values.data(),
                   py::capsule(values.data(), [](void*) {}));
  numpy.attr("copyto")(target, array, py::arg("casting") = "unsafe");
  return values;
}

PyChoice MakeChoice(vardel::Choice&& choice, py::object decomposition) {
  PyChoice result;
  result.num_imf = choice.num_imf;
  result.threshold = choice.threshold;
  result.windows = choice.windows;
  result.hits = choice.hits;
  result.hit_sum = choice.hit_sum;
  result.average_cut_imf = choice.average_cut_imf();
  result.nan_warnings = choice.nan_warnings;
  const auto samples = static_cast<py::ssize_t>(choice.output.size());
  result.output = Owned(std::move(choice.output), {samples});
  result.exponents = Owned(std::move(choice.exponents), {choice.windows, choice.candidates});
  result.cut_imf = Owned(std::move(choice.cut_imf), {choice.windows});
  result.hit = Owned(std::move(choice.hit), {choice.windows}, py::dtype("bool"));
  result.decomposition = std::move(decomposition);
  return result;
}

// A path as open() takes it: a NUL would cut it short at the system call.
void CheckPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) RaiseInvalid("embedded null byte");
}

// A signal file read without the GIL, its warnings as vardel.ShortFileWarning; a NUL in
// the path, or a file that cannot be read, raised.
vardel::Signal ReadOrRaise(const std::string& path) {
  CheckPath(path);
  vardel::Result<vardel::Signal> signal = [&] {
    py::gil_scoped_release release;
    return vardel::ReadSignal(path, vardel::SoundRule::content);
  }();
  if (!signal) Raise(signal.error());
  if (!signal->warnings.empty()) {
    // The package's category, for a file shorter than it announces.
    const py::object category = py::module_::import("vardel._api").attr("ShortFileWarning");
    const py::object warn = py::module_::import("warnings").attr("warn");
    // Level 2: the caller of the package's function.
    for (const vardel::Error& warning : signal->warnings) {
      warn(FsText(vardel::Describe(warning)), category, 2);
    }
  }
  return std::move(*signal);
}

}  // namespace vardel_python
