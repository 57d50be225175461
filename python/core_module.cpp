// vardel._core: the library's public interface for Python, with numpy
// arrays that own or borrow the library's storage instead of copying it.
// Each register file adds one concern; the package vardel wraps these
// private names with its checks and its documentation.
#include <pybind11/pybind11.h>

#include "module.hpp"
#include "vardel/vardel.hpp"

using namespace vardel_python;  // NOLINT(google-build-using-namespace)

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled core of the package vardel; use the package itself.";
  m.attr("__version__") = vardel::Version();
  m.attr("WINDOW_LENGTH") = vardel::kWindowLength;
  m.attr("WINDOW_HOP") = vardel::kWindowHop;

  RegisterClasses(m);
  RegisterFiles(m);
  RegisterMethod(m);
  RegisterGrid(m);
  RegisterSelection(m);
  RegisterOptions(m);
  RegisterFormats(m);
  RegisterPickling(m);
  RegisterPages(m);
}
