// vardel._core: sound formats by name, on StreamInfo and for write().
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

namespace {

// Reached only when the typed constructor refused its arguments: which one is
// at fault, and what it takes.
[[noreturn]] void RefuseStreamInfoArguments(const py::args& args, const py::kwargs& kwargs) {
  // In the order of the positional arguments, so that the index of an argument finds its name.
  static constexpr std::array<const char*, 6> kNames = {"frames", "samplerate", "channels",
                                                        "format", "sections",   "seekable"};
  // A bool is refused although Python counts it as an int, and whatever has __index__ passes, such
  // as a numpy integer. So samplerate=True gives "must be an integer, not bool", and 44100.0 gives
  // "not float".
  const auto check = [](const char* name, const py::handle& value) {
    const bool integer = !py::isinstance<py::bool_>(value) && PyIndex_Check(value.ptr()) != 0;
    if (!integer) {
      throw py::type_error(std::string("StreamInfo() argument ") + name +
                           " must be an integer, not " +
                           std::string(py::str(value.get_type().attr("__name__"))));
    }
  };
  // This must come before the loop below, which indexes kNames by position and would run past its
  // six entries.
  if (args.size() > kNames.size()) {
    throw py::type_error("StreamInfo() takes at most 6 arguments, not " +
                         std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) check(kNames[i], args[i]);
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    // The name is looked up before the value is checked, so a misspelt keyword is reported as
    // unknown whatever its value is.
    if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) {
      throw py::type_error("StreamInfo() has no argument " + name +
                           "; it takes frames, samplerate, channels, format, sections, seekable");
    }
    check(name.c_str(), value);
  }
  // Names and types have passed by now, which leaves values such as samplerate=3000000000: an
  // integer, but above the 32-bit limit of 2147483647.
  RaiseInvalid(
      "StreamInfo() arguments beyond their integers' range (frames 64-bit, the others 32-bit)");
}

}  // namespace

// StreamInfo must be in the module already, because this extends the registered class and does not
// create it.
void RegisterFormats(py::module_& m) {
  auto info = py::reinterpret_borrow<py::class_<vardel::StreamInfo>>(m.attr("StreamInfo"));
  // pybind11 tries overloads in the order they were added, so this one, which takes any arguments,
  // has to follow the typed constructor. The lambda never returns, but py::init needs the return
  // type to know what the factory would make.
  info.def(py::init([](const py::args& args, const py::kwargs& kwargs) -> vardel::StreamInfo {
    RefuseStreamInfoArguments(args, kwargs);
  }));
  // The four names are worked out from the format number at each access and not stored, so they
  // follow the number if it changes.
  info.def_property_readonly(
          "container",
          [](const vardel::StreamInfo& i) { return vardel::NamesOf(i.format).container; },
          "the container by libsndfile's name: \"WAV\", \"FLAC\", ... (\"\" when unknown)")
      .def_property_readonly(
          "encoding",
          [](const vardel::StreamInfo& i) { return vardel::NamesOf(i.format).encoding; },
          "the encoding by libsndfile's name: \"PCM_16\", \"DOUBLE\", ... (\"\" when unknown)")
      .def_property_readonly(
          "container_description",
          [](const vardel::StreamInfo& i) {
            return vardel::NamesOf(i.format).container_description;
          },
          "libsndfile's description of the container: \"WAV (Microsoft)\", ...")
      .def_property_readonly(
          "encoding_description",
          [](const vardel::StreamInfo& i) {
            return vardel::NamesOf(i.format).encoding_description;
          },
          "libsndfile's description of the encoding: \"Signed 16 bit PCM\", ...");

  m.def(
      "format_of",
      [](const std::string& container, const std::optional<std::string>& encoding,
         int32_t samplerate, int32_t channels) {
        // An encoding of None reaches the library as an empty string. The result is tested before
        // it is read, so Python gets either a number or an exception.
        vardel::Result<int32_t> format =
            vardel::FormatOf(container, encoding.value_or(""), samplerate, channels);
        if (!format) Raise(format.error());
        return *format;
      },
      py::arg("container"), py::arg("encoding") = py::none(), py::arg("samplerate") = 44100,
      py::arg("channels") = 1,
      "The libsndfile format number of a container and an encoding by name.");
  m.def("container_for_path", &vardel::ContainerForPath, py::arg("path"),
        "The container libsndfile gives the path's extension; \"\" for none.");
  m.def(
      "check_extension",
      [](const std::string& path, int32_t format) {
        // The value of a passed check is dropped: Python sees None, or the exception.
        vardel::Result<bool> checked = vardel::CheckExtension(path, format);
        if (!checked) Raise(checked.error());
      },
      py::arg("path"), py::arg("format"),
      "Refuses an extension libsndfile gives another container than the format's.");
}

}  // namespace vardel_python
