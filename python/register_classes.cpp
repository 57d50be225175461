// vardel._core: the classes of the library's values (StreamInfo,
// Decomposition, Choice, MeanPeriod, SweepRow), their fields read-only
// views or copies. Their user documentation is the package's (_docs.py).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdio>
#include <string>
#include <tuple>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

// Binds five C++ records as Python classes on the module. StreamInfo is a plain value with a
// constructor and writable fields, while the other four get read-only properties and no
// constructor here, so Python meets them as results of other bound functions. Decomposition hands
// out numpy views over its C++ storage, each tied to the Python object it was read from. Choice
// already holds finished numpy arrays and passes on those same objects. The remaining fields are
// converted to Python values on each read.
void RegisterClasses(py::module_& m) {
  // Defining __eq__ without __hash__ makes pybind11 set __hash__ to None, so instances cannot be
  // dictionary keys, which suits a record whose fields can change.
  py::class_<vardel::StreamInfo>(m, "StreamInfo")
      .def(py::init([](int64_t frames, int32_t samplerate, int32_t channels, int32_t format,
                       int32_t sections, int32_t seekable) {
             // The braces fill the record by position, so the parameters must keep the order in
             // which the struct declares its fields; two swapped int32_t values would still
             // compile.
             return vardel::StreamInfo{frames, samplerate, channels, format, sections, seekable};
           }),
           py::arg("frames") = 0, py::arg("samplerate") = 44100, py::arg("channels") = 1,
           py::arg("format") = vardel::DoubleWavInfo().format, py::arg("sections") = 1,
           py::arg("seekable") = 1)
      .def_readwrite("frames", &vardel::StreamInfo::frames)
      .def_readwrite("samplerate", &vardel::StreamInfo::samplerate)
      .def_readwrite("channels", &vardel::StreamInfo::channels)
      .def_readwrite("format", &vardel::StreamInfo::format, "container and encoding bits")
      .def_readwrite("sections", &vardel::StreamInfo::sections)
      .def_readwrite("seekable", &vardel::StreamInfo::seekable)

      .def_static("double_wav", &vardel::DoubleWavInfo, py::arg("samplerate") = 44100,
                  py::arg("channels") = 1, "A WAV of 64-bit floats, which keeps every double.")
      .def("__eq__",
           // Field by field: the record's padding is no part of it.
           [](const vardel::StreamInfo& a, const vardel::StreamInfo& b) {
             // std::tie builds tuples of references, so nothing is copied. A field added to the
             // record has to go into both tuples, or equality ignores it.
             return std::tie(a.frames, a.samplerate, a.channels, a.format, a.sections,
                             a.seekable) ==
                    std::tie(b.frames, b.samplerate, b.channels, b.format, b.sections, b.seekable);
           })
      .def("__repr__", [](const vardel::StreamInfo& i) {
        // The format as the hexadecimal libsndfile's constants are written
        // in, its names beside it.
        std::array<char, 16> format{};
        // Six digits is a minimum width: 65542 prints as 0x010006. The longest result, 0x with
        // eight digits and the closing NUL, takes 11 of the 16 chars.
        std::snprintf(format.data(), format.size(), "0x%06x", static_cast<unsigned>(i.format));
        // A container or encoding without a name comes back as an empty string and is shown as
        // "?", so the hexadecimal value still identifies the format.
        const vardel::FormatNames names = vardel::NamesOf(i.format);
        return "StreamInfo(frames=" + std::to_string(i.frames) +
               ", samplerate=" + std::to_string(i.samplerate) +
               ", channels=" + std::to_string(i.channels) + ", format=" + format.data() + " (" +
               (names.container.empty() ? "?" : names.container) + ", " +
               (names.encoding.empty() ? "?" : names.encoding) +
               "), sections=" + std::to_string(i.sections) +
               ", seekable=" + std::to_string(i.seekable) + ")";
      });

  // The array properties take self as a py::object because the view needs the Python object itself
  // as its base; the plain counts need only the C++ record. Reading diagnostics builds a new list
  // each time, so changing that list leaves the record as it was.
  py::class_<PyDecomposition>(m, "Decomposition")
      .def_property_readonly("imfs",
                             [](const py::object& self) {
                               // A reference, not a copy: the view points into this storage, and
                               // self as its base keeps it alive after the caller drops the
                               // Decomposition. Rows lie one after another, so with 4 samples a
                               // row, element [1, 2] is value 1 * 4 + 2 = 6.
                               const auto& d = self.cast<const PyDecomposition&>().decomposition;
                               return Borrowed(d.imfs().data(),
                                               {d.rows(), static_cast<py::ssize_t>(d.samples())},
                                               self);
                             })
      .def_property_readonly("residue",
                             [](const py::object& self) {
                               // Each read makes a new array object over the same samples, so it
                               // costs no copy however long the signal is.
                               const auto& d = self.cast<const PyDecomposition&>().decomposition;
                               return Borrowed(d.residue().data(),
                                               {static_cast<py::ssize_t>(d.samples())}, self);
                             })
      .def_property_readonly("input",
                             [](const py::object& self) {
                               const auto& d = self.cast<const PyDecomposition&>().decomposition;
                               return Borrowed(d.input().data(),
                                               {static_cast<py::ssize_t>(d.samples())}, self);
                             })
      .def_property_readonly("iterations",
                             [](const py::object& self) {
                               // One entry per row of imfs, with the dtype taken from the element
                               // type of the pointer.
                               const auto& d = self.cast<const PyDecomposition&>().decomposition;
                               return Borrowed(d.iterations().data(), {d.rows()}, self);
                             })
      .def_property_readonly(
          "num_imf", [](const PyDecomposition& d) { return d.decomposition.rows(); },
          "number of rows")
      .def_property_readonly("samples",
                             [](const PyDecomposition& d) { return d.decomposition.samples(); })
      .def_readonly("diagnostics", &PyDecomposition::diagnostics)
      .def_property_readonly(
          "on_file", [](const PyDecomposition& d) { return d.decomposition.on_file(); },
          "whether the rows are a read-only memory map of a scratch file")
      .def("__repr__", [](const PyDecomposition& d) {
        return "<vardel.Decomposition: " + std::to_string(d.decomposition.rows()) + " IMFs of " +
               std::to_string(d.decomposition.samples()) + " samples>";
      });

  // Read-only covers the attributes, not the elements: the arrays from Owned stay writable, and a
  // change made in place shows on the next read. The members hit_sum, decomposition, removed and
  // all_exponents get no property here.
  py::class_<PyChoice>(m, "Choice")
      .def_readonly("num_imf", &PyChoice::num_imf)
      .def_readonly("threshold", &PyChoice::threshold)
      .def_readonly("output", &PyChoice::output)
      .def_readonly("exponents", &PyChoice::exponents)
      .def_readonly("cut_imf", &PyChoice::cut_imf)
      .def_readonly("hit", &PyChoice::hit)
      .def_readonly("windows", &PyChoice::windows)
      .def_readonly("hits", &PyChoice::hits)
      .def_readonly("average_cut_imf", &PyChoice::average_cut_imf)
      .def_readonly("nan_warnings", &PyChoice::nan_warnings)
      .def("__repr__", [](const PyChoice& c) {
        // The threshold goes through Python's float, which prints the shortest text that reads
        // back as the same value: 1e-07 stays 1e-07, where std::to_string would give 0.000000.
        return "<vardel.Choice: num_imf " + std::to_string(c.num_imf) + ", threshold " +
               std::string(py::str(py::float_(c.threshold))) + ", " + std::to_string(c.hits) +
               " of " + std::to_string(c.windows) + " windows hit>";
      });

  py::class_<vardel::MeanPeriod>(m, "MeanPeriod")
      .def_readonly("zero_crossings", &vardel::MeanPeriod::zero_crossings)
      .def_readonly("samples", &vardel::MeanPeriod::samples)
      .def_readonly("hertz", &vardel::MeanPeriod::hertz)
      .def("__repr__", [](const vardel::MeanPeriod& p) {
        // Both measures print as Python floats, so 440 shows as 440.0 and not as 440.000000.
        return "MeanPeriod(zero_crossings=" + std::to_string(p.zero_crossings) +
               ", samples=" + std::string(py::str(py::float_(p.samples))) +
               ", hertz=" + std::string(py::str(py::float_(p.hertz))) + ")";
      });

  py::class_<vardel::SweepRow>(m, "SweepRow")
      .def_readonly("num_imf", &vardel::SweepRow::num_imf)
      .def_readonly("threshold", &vardel::SweepRow::threshold)
      .def_readonly("channel", &vardel::SweepRow::channel)
      .def_readonly("samples", &vardel::SweepRow::samples)
      .def_readonly("windows", &vardel::SweepRow::windows)
      .def_readonly("hits", &vardel::SweepRow::hits)
      .def_readonly("average_cut_imf", &vardel::SweepRow::average_cut_imf)
      .def_readonly("saturated", &vardel::SweepRow::saturated)
      .def_readonly("iterations", &vardel::SweepRow::iterations)
      .def_readonly("seconds", &vardel::SweepRow::seconds)
      .def_readonly("file", &vardel::SweepRow::file)
      .def("__repr__", [](const vardel::SweepRow& r) {
        // File and channel are enough to tell which signal a row belongs to; the figures are left
        // to the properties.
        return "<vardel.SweepRow: " + r.file + ", channel " + std::to_string(r.channel) + ">";
      });
}

}  // namespace vardel_python
