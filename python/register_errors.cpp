// vardel._core: the library's errors raised as the package's exceptions.
// Which class a kind raises and which facts it keeps is the package's one
// table (vardel/_errors.py); this file hands it the kind's name and every
// field of the error.
#include <pybind11/pybind11.h>

#include <string>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

namespace {

// The kind's name as the enumerator spells it. A kind added to the
// library fails to compile here (-Wswitch) until it is named, and the
// table then gives it its class.
const char* KindName(vardel::ErrorKind kind) {
  switch (kind) {
    case vardel::ErrorKind::cannot_open:
      return "cannot_open";
    case vardel::ErrorKind::not_a_number:
      return "not_a_number";
    case vardel::ErrorKind::too_many_values:
      return "too_many_values";
    case vardel::ErrorKind::too_many_frames:
      return "too_many_frames";
    case vardel::ErrorKind::file_changed:
      return "file_changed";
    case vardel::ErrorKind::file_cut_short:
      return "file_cut_short";
    case vardel::ErrorKind::zero_filled:
      return "zero_filled";
    case vardel::ErrorKind::frames_missing:
      return "frames_missing";
    case vardel::ErrorKind::infinite_sample:
      return "infinite_sample";
    case vardel::ErrorKind::sample_too_large:
      return "sample_too_large";
    case vardel::ErrorKind::too_short:
      return "too_short";
    case vardel::ErrorKind::too_long:
      return "too_long";
    case vardel::ErrorKind::out_of_memory:
      return "out_of_memory";
    case vardel::ErrorKind::invalid_argument:
      return "invalid_argument";
    case vardel::ErrorKind::cannot_write:
      return "cannot_write";
    case vardel::ErrorKind::is_the_dump:
      return "is_the_dump";
    case vardel::ErrorKind::bad_grid_value:
      return "bad_grid_value";
    case vardel::ErrorKind::cancelled:
      return "cancelled";
  }
  return "invalid_argument";
}

// Every field of the error by its Python name (error_number as errno);
// the table keeps those of its kind.
py::dict Facts(const vardel::Error& e) {
  py::dict facts;
  facts["path"] = FsText(e.path);
  facts["errno"] = e.error_number;
  facts["line"] = e.line;
  facts["token"] = FsText(e.token);
  facts["sound_format"] = FsText(e.sound_format);
  facts["option"] = FsText(e.option);
  facts["count"] = e.count;
  facts["delivered"] = e.delivered;
  facts["missing"] = e.missing;
  facts["sample"] = e.sample;
  facts["channel"] = e.channel;
  facts["channels"] = e.channels;
  facts["num_imf"] = e.num_imf;
  facts["negative"] = e.negative;
  facts["holds_floats"] = e.holds_floats;
  facts["value"] = e.value;
  facts["needed"] = e.needed;
  facts["available"] = e.available;
  facts["folder"] = FsText(e.folder);
  facts["room"] = e.room;
  facts["detail"] = FsText(e.detail);
  facts["action"] = FsText(e.action);
  return facts;
}

}  // namespace

[[noreturn]] void Raise(const vardel::Error& error) {
  // A stop asked by a signal: the signal handler's exception is set
  // already (KeyboardInterrupt for Ctrl-C), and is raised as it is.
  if (error.kind == vardel::ErrorKind::cancelled && PyErr_Occurred() != nullptr) {
    throw py::error_already_set();
  }
  const py::object exception =
      py::module_::import("vardel._errors")
          .attr("exception")(KindName(error.kind), FsText(vardel::Describe(error)), Facts(error));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaiseInvalid(const std::string& detail) {
  vardel::Error error = vardel::MakeError(vardel::ErrorKind::invalid_argument);
  error.detail = detail;
  Raise(error);
}

}  // namespace vardel_python
