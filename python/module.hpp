// What the register files of vardel._core share: the Python classes'
// records and the helpers that turn library values into Python ones.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vardel/vardel.hpp"

namespace vardel_python {

namespace py = pybind11;

// A numpy array over a vector's storage, which the array then owns.
template <typename T>
py::array Owned(std::vector<T>&& values, std::vector<py::ssize_t> shape,
                py::dtype dtype = py::dtype::of<T>()) {
  // The capsule takes the vector over as a plain pointer, which its
  // destructor deletes: the one owner pybind11 offers.
  auto* owner = new std::vector<T>(std::move(values));  // NOLINT(cppcoreguidelines-owning-memory)
  py::capsule capsule(owner, [](void* p) {
    delete static_cast<std::vector<T>*>(p);  // NOLINT(cppcoreguidelines-owning-memory)
  });
  return py::array(dtype, std::move(shape), {}, owner->data(), capsule);
}

// A read-only numpy array over storage that `base` keeps alive.
template <typename T>
py::array Borrowed(const T* data, std::vector<py::ssize_t> shape, py::handle base) {
  py::array array(py::dtype::of<T>(), std::move(shape), {}, data, base);
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

// The library's error as the package's exception of its kind
// (vardel/_errors.py: vardel.Error, also the built-in class of the kind).
[[noreturn]] void Raise(const vardel::Error& error);

// An argument the module refuses, raised as the library's refusals are:
// kind invalid_argument, `detail` the message.
[[noreturn]] void RaiseInvalid(const std::string& detail);

// A text of the library (a message, a path, a file name) as Python decodes a
// file name: bytes that are not UTF-8 survive as os.fsdecode keeps them.
py::str FsText(const std::string& text);

// A `threads` argument as the library takes it (0: its default).
int32_t ThreadsArgument(const std::optional<int32_t>& threads);

// Any array numpy turns into float64 with `dimensions` dimensions, copied
// once into a vector in C order.
std::vector<double> SamplesOf(const py::handle& signal, const char* what, int dimensions);

// A path as open() takes it: a NUL would cut it short at the system call.
void CheckPath(const std::string& path);

// A signal file read without the GIL, its warnings as
// vardel.ShortFileWarning; a NUL in the path, or a file that cannot be read,
// raised.
vardel::Signal ReadOrRaise(const std::string& path);

// Asks Python, at most every 50 ms, whether a signal such as Ctrl-C came;
// called without the GIL. Only the thread that made it (the one that
// released the GIL, which also runs the first of the channels side by side,
// and, once it has none left, keeps asking while the others run) asks; the
// library's other threads hear the answer once it is "stop".
class SignalCheck {
 public:
  bool operator()() {
    // Once stopped, stopped for good: the signal's exception is set.
    if (stopped_.load()) return false;
    if (std::this_thread::get_id() != owner_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return !stopped_.load();
    last_ = now;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return true;
    stopped_.store(true);
    return false;
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<bool> stopped_{false};
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

struct PyDecomposition {
  vardel::Decomposition decomposition;
  std::vector<std::string> diagnostics;
};

struct PyChoice {
  int32_t num_imf = 0;
  double threshold = 0.0;
  py::array output, exponents, cut_imf, hit;
  int32_t windows = 0;
  int32_t hits = 0;
  double hit_sum = 0.0;
  double average_cut_imf = 0.0;
  int32_t nan_warnings = 0;
  // The Decomposition it was chosen from (None once unpickled), and what is
  // worked out from it when first asked for (None until then).
  py::object decomposition = py::none();
  py::object removed = py::none();
  py::object all_exponents = py::none();
};

// A library choice as the Python class, its arrays owning the library's
// storage; `decomposition` is the Decomposition object it came from.
PyChoice MakeChoice(vardel::Choice&& choice, py::object decomposition);

// The register files, each adding its functions and methods to the module;
// RegisterClasses first, as the others add to its classes.
void RegisterClasses(py::module_& m);
void RegisterFiles(py::module_& m);
void RegisterMethod(py::module_& m);
void RegisterGrid(py::module_& m);
void RegisterSelection(py::module_& m);
void RegisterFormats(py::module_& m);
void RegisterPickling(py::module_& m);
void RegisterOptions(py::module_& m);

// The cross-fade and residue options as a choice or a rebuild takes them.
vardel::ChooseOptions RebuildOptions(int32_t crossfade, bool keep_residue);
void RegisterPages(py::module_& m);

}  // namespace vardel_python
