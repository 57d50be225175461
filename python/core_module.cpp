// vardel._core: the library's public interface for Python, with numpy
// arrays that own or borrow the library's storage instead of copying it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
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

// Raises `exception_type`(errno, message, path), as Python's own file
// errors do: OSError picks its subclass (FileNotFoundError, ...) by the errno.
[[noreturn]] void RaiseOSError(PyObject* exception_type, int error_number,
                               const std::string& message, const std::string& path) {
  py::object exception = py::reinterpret_borrow<py::object>(exception_type)(
      error_number, FsText(message), FsText(path));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// The Python exception of each fault kind, mapped from the kind alone: a
// bad value in the input is ValueError, a file that cannot be opened or
// written OSError with the system's errno (FileNotFoundError for ENOENT),
// memory MemoryError.
[[noreturn]] void Raise(const vardel::Error& error) {
  const std::string message = vardel::Describe(error);
  switch (error.kind) {
    case vardel::ErrorKind::cannot_open:
    case vardel::ErrorKind::cannot_write:
      RaiseOSError(PyExc_OSError, error.error_number != 0 ? error.error_number : EIO, message,
                   error.path);
    case vardel::ErrorKind::file_changed:
      RaiseOSError(PyExc_OSError, EIO, message, error.path);
    case vardel::ErrorKind::out_of_memory:
      PyErr_SetObject(PyExc_MemoryError, FsText(message).ptr());
      throw py::error_already_set();
    case vardel::ErrorKind::cancelled:
      // The signal handler's exception, KeyboardInterrupt for Ctrl-C.
      if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
      throw py::error_already_set();
    case vardel::ErrorKind::not_a_number:
    case vardel::ErrorKind::too_many_values:
    case vardel::ErrorKind::too_many_frames:
    case vardel::ErrorKind::file_cut_short:
    case vardel::ErrorKind::zero_filled:
    case vardel::ErrorKind::frames_missing:
    case vardel::ErrorKind::infinite_sample:
    case vardel::ErrorKind::sample_too_large:
    case vardel::ErrorKind::too_short:
    case vardel::ErrorKind::too_long:
    case vardel::ErrorKind::invalid_argument:
    case vardel::ErrorKind::is_the_dump:
    case vardel::ErrorKind::bad_grid_value:
      break;
  }
  PyErr_SetObject(PyExc_ValueError, FsText(message).ptr());
  throw py::error_already_set();
}

int32_t ThreadsArgument(const std::optional<int32_t>& threads) {
  if (!threads) return 0;
  if (*threads < 1) {
    throw py::value_error("threads must be 1 or more, not " + std::to_string(*threads));
  }
  return *threads;
}

std::vector<double> SamplesOf(const py::handle& signal, const char* what, int dimensions) {
  py::module_ numpy = py::module_::import("numpy");
  py::array array = py::isinstance<py::array>(signal)
                        ? py::reinterpret_borrow<py::array>(signal)
                        : py::array(numpy.attr("asarray")(signal, py::arg("dtype") = "float64"));
  if (array.ndim() != dimensions) {
    throw py::value_error(std::string(what) + " must be a " + std::to_string(dimensions) +
                          "-D array, not " + std::to_string(array.ndim()) + "-D");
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

}  // namespace vardel_python

namespace {

using namespace vardel_python;  // NOLINT(google-build-using-namespace)

// A path as open() takes it: a NUL would cut it short at the system call.
void CheckPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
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

py::tuple Read(const std::string& path) {
  std::optional<vardel::Signal> signal = ReadOrRaise(path);
  const auto frames = static_cast<py::ssize_t>(signal->frames());
  const auto channels = static_cast<py::ssize_t>(signal->channels());
  return py::make_tuple(Owned(std::move(signal->samples), {frames, channels}), signal->info);
}

int64_t Write(const std::string& path, const py::handle& samples, const vardel::StreamInfo& info) {
  CheckPath(path);
  const bool two_d =
      py::isinstance<py::array>(samples) && py::reinterpret_borrow<py::array>(samples).ndim() == 2;
  std::vector<double> values;
  if (!two_d && info.channels > 1) {
    throw py::value_error("samples of " + std::to_string(info.channels) +
                          " channels must be a 2-D array (frames, channels)");
  }
  if (two_d) {
    const auto columns = py::reinterpret_borrow<py::array>(samples).shape(1);
    if (columns != std::max(info.channels, 1)) {
      throw py::value_error("samples have " + std::to_string(columns) + " channels, info has " +
                            std::to_string(info.channels));
    }
    values = SamplesOf(samples, "samples", 2);
  } else {
    values = SamplesOf(samples, "samples", 1);
  }
  if (values.empty()) {
    throw py::value_error("samples are empty: a sound file of no frames is not written");
  }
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
  if (values.empty())
    throw py::value_error("samples are empty: a dump of no samples is not written");
  vardel::Result<bool> written = [&] {
    py::gil_scoped_release release;
    return vardel::WriteDump(path, values);
  }();
  if (!written) Raise(written.error());
}

PyDecomposition Decompose(const py::handle& signal, int32_t num_imf, std::optional<int32_t> threads,
                          double dither, uint64_t seed, int32_t channel) {
  if (num_imf < 0) {
    throw py::value_error("num_imf must be 0 or more, not " + std::to_string(num_imf));
  }
  std::vector<double> samples = SamplesOf(signal, "signal", 1);
  if (samples.empty()) throw py::value_error("signal is empty: there is nothing to decompose");
  std::vector<std::string> diagnostics;
  vardel::DecomposeOptions options;
  options.threads = ThreadsArgument(threads);
  options.dither = {dither, seed};
  options.channel = channel;
  options.events = [&](const vardel::DecomposeEvent& event) {
    for (std::string& line : vardel::EventLines(event)) diagnostics.push_back(std::move(line));
  };
  SignalCheck check;
  options.progress = [&](int32_t, int32_t, int32_t) { return check(); };
  vardel::Result<vardel::Decomposition> decomposed = [&] {
    py::gil_scoped_release release;
    return vardel::Decompose(std::move(samples), num_imf, options);
  }();
  if (!decomposed) Raise(decomposed.error());
  return PyDecomposition{std::move(*decomposed), std::move(diagnostics)};
}

PyChoice Choose(const py::object& self, double threshold, std::optional<int32_t> num_imf,
                std::optional<int32_t> threads, int32_t crossfade, bool keep_residue) {
  const PyDecomposition& d = self.cast<const PyDecomposition&>();
  if (num_imf && *num_imf < 0) {
    throw py::value_error("num_imf must be 0 or more, not " + std::to_string(*num_imf));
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

double Higuchi(const py::array_t<double, py::array::c_style | py::array::forcecast>& window) {
  if (window.ndim() != 1) {
    throw py::value_error("window must be a 1-D array, not " + std::to_string(window.ndim()) +
                          "-D");
  }
  const std::span<const double> values(window.data(), static_cast<std::size_t>(window.size()));
  py::gil_scoped_release release;
  return vardel::Higuchi(values);
}

vardel::MeanPeriod MeanPeriodOf(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& row,
    std::optional<double> samplerate) {
  if (row.ndim() != 1) {
    throw py::value_error("row must be a 1-D array, not " + std::to_string(row.ndim()) + "-D");
  }
  if (samplerate && !(*samplerate > 0.0)) {
    throw py::value_error("samplerate must be above 0, not " +
                          std::string(py::str(py::float_(*samplerate))));
  }
  const std::span<const double> values(row.data(), static_cast<std::size_t>(row.size()));
  py::gil_scoped_release release;
  return vardel::MeanPeriodOf(values, samplerate.value_or(0.0));
}

double HurstEmd(const PyDecomposition& d, int32_t first, int32_t last) {
  vardel::Result<double> hurst = vardel::HurstEmd(d.decomposition, first, last);
  if (!hurst) Raise(hurst.error());
  return *hurst;
}

// The grid's parts, for vardel-batch: the library's own rule for the
// values, the names and the texts, so that it and vardel-sweep agree.
template <typename T>
std::vector<T> ListOrRaise(vardel::Result<std::vector<T>>&& parsed) {
  if (!parsed) Raise(parsed.error());
  return std::move(*parsed);
}

py::list Sweep(const std::string& path, const std::vector<std::pair<int32_t, double>>& points,
               const py::object& write, std::optional<int32_t> threads, double dither,
               uint64_t seed, int32_t crossfade, bool keep_residue) {
  std::optional<vardel::Signal> signal = ReadOrRaise(path);
  std::vector<vardel::GridPoint> grid;
  grid.reserve(points.size());
  for (const auto& [num_imf, threshold] : points) {
    if (num_imf < 0) {
      throw py::value_error("num_imf must be 0 or more, not " + std::to_string(num_imf));
    }
    grid.push_back({num_imf, threshold});
  }
  vardel::SweepOptions options;
  options.threads = ThreadsArgument(threads);
  options.method.dither = {dither, seed};
  options.method.crossfade = crossfade;
  options.method.keep_residue = keep_residue;
  SignalCheck check;
  options.keep_going = [&] { return check(); };
  // An exception of the caller's function, raised again once the sweep is
  // out of the library.
  std::optional<py::error_already_set> raised;
  if (!write.is_none()) {
    options.write = [&](const vardel::GridOutput& output) -> vardel::Result<bool> {
      py::gil_scoped_acquire gil;
      try {
        const auto channels =
            static_cast<py::ssize_t>(output.info->channels < 1 ? 1 : output.info->channels);
        const auto frames = static_cast<py::ssize_t>(output.interleaved.size()) / channels;
        std::vector<double> copy(output.interleaved.begin(), output.interleaved.end());
        write(FsText(output.file), Owned(std::move(copy), {frames, channels}), *output.info,
              std::vector<vardel::SweepRow>(output.rows.begin(), output.rows.end()));
        return true;
      } catch (py::error_already_set& error) {
        raised = std::move(error);
        return vardel::MakeError(vardel::ErrorKind::cancelled);
      }
    };
  }
  vardel::Result<std::vector<vardel::SweepRow>> rows = [&] {
    py::gil_scoped_release release;
    return vardel::Sweep(*signal, grid, options);
  }();
  if (raised) throw std::move(*raised);
  if (!rows) Raise(rows.error());
  return py::cast(std::move(*rows));
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled core of the package vardel; use the package itself.";
  m.attr("__version__") = vardel::Version();
  m.attr("WINDOW_LENGTH") = vardel::kWindowLength;
  m.attr("WINDOW_HOP") = vardel::kWindowHop;

  py::class_<vardel::StreamInfo>(m, "StreamInfo", R"doc(
How a sound file is stored: libsndfile's SF_INFO, field for field.

read() gives the input's; write() makes the output with it, so the output
takes the input's container, encoding, sample rate and channel count. A text
input has the description of a mono 64-bit float WAV at 44100 Hz.
)doc")
      .def(py::init([](int64_t frames, int32_t samplerate, int32_t channels, int32_t format,
                       int32_t sections, int32_t seekable) {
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
             return std::tie(a.frames, a.samplerate, a.channels, a.format, a.sections,
                             a.seekable) ==
                    std::tie(b.frames, b.samplerate, b.channels, b.format, b.sections, b.seekable);
           })
      .def("__repr__", [](const vardel::StreamInfo& i) {
        // The format as the hexadecimal libsndfile's constants are written
        // in, its names beside it.
        std::array<char, 16> format{};
        std::snprintf(format.data(), format.size(), "0x%06x", static_cast<unsigned>(i.format));
        const vardel::FormatNames names = vardel::NamesOf(i.format);
        return "StreamInfo(frames=" + std::to_string(i.frames) +
               ", samplerate=" + std::to_string(i.samplerate) +
               ", channels=" + std::to_string(i.channels) + ", format=" + format.data() + " (" +
               (names.container.empty() ? "?" : names.container) + ", " +
               (names.encoding.empty() ? "?" : names.encoding) +
               "), sections=" + std::to_string(i.sections) +
               ", seekable=" + std::to_string(i.seekable) + ")";
      });

  py::class_<PyDecomposition>(m, "Decomposition", R"doc(
A signal decomposed into IMFs by decompose(); its arrays are read-only views
that keep the decomposition alive.

imfs        (num_imf, samples) float64, row 0 the first (fastest) IMF
residue     (samples,) the signal minus every row, in row order
iterations  (num_imf,) int32, sifting iterations of each row (0: not sifted)
input       (samples,) the decomposed signal
diagnostics the spline's diagnostic lines (Vardel prints them)
on_file     whether imfs is a read-only memory map of a scratch file (a table
            beyond the memory the process can count on; VARDEL_SCRATCH)
)doc")
      .def_property_readonly("imfs",
                             [](const py::object& self) {
                               const auto& d = self.cast<const PyDecomposition&>().decomposition;
                               return Borrowed(d.imfs().data(),
                                               {d.rows(), static_cast<py::ssize_t>(d.samples())},
                                               self);
                             })
      .def_property_readonly("residue",
                             [](const py::object& self) {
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

  py::class_<PyChoice>(m, "Choice", R"doc(
What choose() decided and rebuilt, as Vardel does with the same num_IMF and
Hurst_threshold.

output           (samples,) float64, the rebuilt signal (what Vardel writes)
exponents        (windows, max(0, num_imf - 3)) float64, every window's Hurst
                 exponent of IMFs 4 .. num_imf, NaN kept
cut_imf          (windows,) int32, the IMF number cut in each window
hit              (windows,) bool, whether an exponent exceeded the threshold
windows, hits    counts
average_cut_imf  mean cut IMF over the hit windows (NaN without any), what
                 Vardel prints as "Valor medio da primeira IMF extraida"
nan_warnings     how many NaN exponents Vardel would warn about
)doc")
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
        return "<vardel.Choice: num_imf " + std::to_string(c.num_imf) + ", threshold " +
               std::string(py::str(py::float_(c.threshold))) + ", " + std::to_string(c.hits) +
               " of " + std::to_string(c.windows) + " windows hit>";
      });

  py::class_<vardel::MeanPeriod>(m, "MeanPeriod", R"doc(
How fast one row oscillates, from its zero crossings (mean_period()).

zero_crossings  sign changes, zeros between them passed over
samples         the mean period in samples: twice the span from the first
                crossing to the last over the crossings less one; NaN with
                fewer than two crossings
hertz           samplerate / samples; NaN without a sample rate
)doc")
      .def_readonly("zero_crossings", &vardel::MeanPeriod::zero_crossings)
      .def_readonly("samples", &vardel::MeanPeriod::samples)
      .def_readonly("hertz", &vardel::MeanPeriod::hertz)
      .def("__repr__", [](const vardel::MeanPeriod& p) {
        return "MeanPeriod(zero_crossings=" + std::to_string(p.zero_crossings) +
               ", samples=" + std::string(py::str(py::float_(p.samples))) +
               ", hertz=" + std::string(py::str(py::float_(p.hertz))) + ")";
      });

  m.def("read", &Read, py::arg("path"), R"doc(
read(path) -> (samples, info)

Reads a signal: through libsndfile when libsndfile opens the file by its
content (WAV, FLAC, Ogg, AIFF, ... whatever its name; a pipe or device when
its path holds ".wav", as for the Vardel program, which reads as sound only
such paths), else as a text file of numbers. samples is a float64 array
(frames, channels) under libsndfile's default scaling; info the StreamInfo
to write it back with. Raises OSError (with .filename) when the file cannot
be read; a sound file shorter than its header announces gives a
vardel.ShortFileWarning (a WAV or AIFF cut short: the frames it holds; a
FLAC a little short: zeros for the rest).
)doc");
  m.def("write", &Write, py::arg("path"), py::arg("samples"), py::arg("info"), R"doc(
write(path, samples, info) -> int

Writes samples ((frames,) for one channel, or (frames, channels)) as Vardel
writes its output: in info's format, through a temporary file renamed into
place, with samples an integer encoding would wrap saturated at its extreme
codes. Returns how many samples were saturated. Raises OSError on failure.
)doc");
  m.def("write_dump", &WriteDump, py::arg("path"), py::arg("samples"), R"doc(
write_dump(path, samples) -> None

Writes one "%lf \n" line per sample (six decimals, a blank, a line end), as
Vardel writes its dump arquivo.dat. Raises OSError on failure.
)doc");
  m.def("decompose", &Decompose, py::arg("signal"), py::arg("num_imf"), py::kw_only(),
        py::arg("threads") = py::none(), py::arg("dither") = 0.0, py::arg("seed") = 0,
        py::arg("channel") = 0, R"doc(
decompose(signal, num_imf, *, threads=None, dither=0.0, seed=0, channel=0) -> Decomposition

Decomposes a 1-D signal into num_imf IMFs by the sifting decomposer (at most
600 iterations per IMF), as Vardel does. The signal is copied once into the
decomposition. With dither above 0, white Gaussian noise of that rms
(dither_noise(len(signal), seed, channel) times dither) is added to it first,
and .input holds the signal with its noise; channel picks the seed's stream,
as process() gives channel c of a file the stream c. Runs without the GIL on `threads` threads (default:
OMP_NUM_THREADS, else every processor; never more than the processors the
process may use; any count gives the same bits), and
Ctrl-C stops it with KeyboardInterrupt. ValueError for a negative num_imf, a
signal that is empty or not 1-D, or one with an infinite sample or one of
magnitude above 2^960 (see check_samples); MemoryError when the table does
not fit.
)doc");
  m.def("choose", &Choose, py::arg("decomposition"), py::arg("threshold"),
        py::arg("num_imf") = py::none(), py::kw_only(), py::arg("threads") = py::none(),
        py::arg("crossfade") = 0, py::arg("keep_residue") = true, R"doc(
choose(decomposition, threshold, num_imf=None, *, threads=None, crossfade=0,
       keep_residue=True) -> Choice

Vardel's window walk on the first num_imf IMFs (all when None): every window
of 2048 samples with a hop of 1024 is rebuilt without its first IMF from the
fourth on whose Hurst exponent exceeds threshold, and every slower one. The
result equals Vardel run with this num_imf and threshold, bit for bit. The
exponents are estimated once per decomposition, so a grid of thresholds and
num_imf values costs one decomposition. ValueError for a num_imf above the
decomposition's or a signal shorter than 2048 samples. crossfade (0 to 1024
samples) blends, at each window edge where the cut IMF changes, the IMFs on
which the two choices differ from the old choice to the new over that many
samples centred on the edge; keep_residue=False takes the residue out with
the cut IMFs. Off (0, True), the output is Vardel's, bit for bit.
)doc");
  m.def("higuchi", &Higuchi, py::arg("window"), R"doc(
higuchi(window) -> float

Higuchi's log-log slope of one window, as the walk computes it (the walk's
Hurst exponent is 2 + slope). NaN for fewer than 30 samples or a non-finite one.
)doc");
  m.def("hurst_emd", &HurstEmd, py::arg("decomposition"), py::arg("first"), py::arg("last"),
        R"doc(
hurst_emd(decomposition, first, last) -> float

The Hurst exponent from the variances of IMF numbers first .. last (counted
from 1): 0.5 * slope + 1 of log2(variance) against the IMF number.
ValueError unless 1 <= first <= last <= num_imf.
)doc");
  py::class_<vardel::SweepRow>(m, "SweepRow", R"doc(
One combination of a sweep on one channel, as a summary shows it.

num_imf, threshold  the combination
channel             counted from 1
samples, windows, hits, average_cut_imf (average_text() prints it as Vardel)
saturated           samples the output's encoding saturates
iterations          sifting iterations of the rows used
seconds             the channel's decomposition and this choice, wall clock
file                the output's name, grid_file_name()
)doc")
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
        return "<vardel.SweepRow: " + r.file + ", channel " + std::to_string(r.channel) + ">";
      });

  m.def(
      "parse_num_imf_list",
      [](const std::string& text) { return ListOrRaise(vardel::ParseNumImfList(text)); },
      py::arg("text"), R"doc(
parse_num_imf_list(text) -> list[int]

--num-imf as vardel-sweep reads it: comma-separated items of decimal digits
alone, 0 to 2147483647, a repeat counted once. ValueError names the first
item refused.
)doc");
  m.def(
      "parse_threshold_list",
      [](const std::string& text) { return ListOrRaise(vardel::ParseThresholdList(text)); },
      py::arg("text"), R"doc(
parse_threshold_list(text) -> list[float]

--threshold as vardel-sweep reads it: comma-separated items, each read whole
by strtod in the C locale without leading white space (0.5, -0, 0x1p-1,
inf, nan, 1e309 as inf), a repeat (bit for bit) counted once. ValueError
names the first item refused.
)doc");
  m.def("threshold_text", &vardel::ThresholdText, py::arg("threshold"),
        "The shortest text that reads back as the same double, as grid file names show it.");
  m.def("average_text", &vardel::AverageText, py::arg("average"),
        "The first-IMF average as Vardel prints it (six significant digits, nan, -nan).");
  m.def(
      "grid_file_name",
      [](int32_t num_imf, double threshold, const std::string& input_path,
         const std::optional<vardel::StreamInfo>& info, double dither, uint64_t seed,
         int32_t crossfade, bool keep_residue) {
        vardel::MethodOptions method;
        method.dither = {dither, seed};
        method.crossfade = crossfade;
        method.keep_residue = keep_residue;
        if (!info) return FsText(vardel::GridFileName(num_imf, threshold, input_path, method));
        vardel::Signal input;
        input.path = input_path;
        input.info = *info;
        input.sound = true;
        return FsText(vardel::GridFileName(num_imf, threshold, input, method));
      },
      py::arg("num_imf"), py::arg("threshold"), py::arg("input_path"), py::arg("info") = py::none(),
      py::kw_only(), py::arg("dither") = 0.0, py::arg("seed") = 0, py::arg("crossfade") = 0,
      py::arg("keep_residue") = true, R"doc(
grid_file_name(num_imf, threshold, input_path, info=None, *, dither=0.0, seed=0, crossfade=0,
               keep_residue=True) -> str

The name of a combination's output: kK_tT, the options' tag when they are
not off (method_options_tag: k8_t0.5_d0.001s7_x256.wav), and the extension
of the one rule for outputs. With info, the StreamInfo of the sound file read
at input_path (read() gives it), as sweep() names its files: the input's own
extension when it names info's container (or is .wav), else the container's
own (k6_t1e-05.flac for FLAC content in "take" or "take.ogg"). Without info,
the input is known by its path alone: sound when it contains ".wav", with the
input's extension; else .wav (a text input gives a WAV of doubles).
)doc");
  m.def("sweep", &Sweep, py::arg("path"), py::arg("points"), py::kw_only(),
        py::arg("write") = py::none(), py::arg("threads") = py::none(), py::arg("dither") = 0.0,
        py::arg("seed") = 0, py::arg("crossfade") = 0, py::arg("keep_residue") = true, R"doc(
sweep(path, points, *, write=None, threads=None, dither=0.0, seed=0, crossfade=0,
      keep_residue=True) -> list[SweepRow]

Every (num_imf, threshold) of points on the input at path, as vardel-sweep
runs them: the input is read and refused as every program refuses it (an
infinite sample, fewer than 2048 samples, a decomposition beyond the memory),
each channel decomposed once into the largest num_imf, and each point's
output, equal to Vardel's, handed to write(file, samples, info, rows) as soon
as it is chosen ((frames, channels) float64; rows the point's SweepRows).
An exception of write stops the sweep and is raised again. dither, seed,
crossfade and keep_residue as for process(); the file names carry them.
)doc");
  m.def("mean_period", &MeanPeriodOf, py::arg("row"), py::arg("samplerate") = py::none(),
        R"doc(
mean_period(row, samplerate=None) -> MeanPeriod

The mean period of a 1-D row (an IMF, or any signal) from its zero crossings,
each placed by linear interpolation, as vardel-inspect labels its IMF axis;
with a sample rate, also its frequency in Hz. NaN and zero samples are passed
over. For every row of a decomposition:
[vardel.mean_period(row, info.samplerate) for row in d.imfs].
ValueError for a row that is not 1-D or a sample rate not above 0.
)doc");
  m.def(
      "window_count", [](std::size_t samples) { return vardel::WindowCount(samples); },
      py::arg("samples"),
      "Windows of 2048 samples with a hop of 1024 in a signal of `samples` samples.");
  m.def(
      "check_samples",
      [](const py::handle& samples, const vardel::StreamInfo& info) {
        const bool two_d = py::isinstance<py::array>(samples) &&
                           py::reinterpret_borrow<py::array>(samples).ndim() == 2;
        const std::vector<double> values = SamplesOf(samples, "samples", two_d ? 2 : 1);
        vardel::Result<bool> checked = [&] {
          py::gil_scoped_release release;
          return vardel::CheckSamples(values, info);
        }();
        if (!checked) Raise(checked.error());
      },
      py::arg("samples"), py::arg("info"), R"doc(
check_samples(samples, info) -> None

Raises ValueError, naming how many and the first, when samples ((frames,) or
(frames, channels), as read() gives them) cannot be processed and written
under info, as Vardel refuses them before its dump: an infinite sample, one
of magnitude above 2^960 (the decomposition would overflow), or above 2^64
for an encoding of 32-bit floats (the rebuilt signal would not fit them).
decompose() makes the same check with the bound of 2^960.
)doc");
  m.def(
      "count_saturated",
      [](const py::handle& samples, const vardel::StreamInfo& info) {
        const std::vector<double> values = SamplesOf(samples, "samples", 1);
        py::gil_scoped_release release;
        return vardel::CountSaturated(values, info);
      },
      py::arg("samples"), py::arg("info"), R"doc(
count_saturated(samples, info) -> int

How many of the 1-D samples write() would saturate under info's encoding:
one channel's share of what write() returns for the whole file.
)doc");

  RegisterSelection(m);
  RegisterOptions(m);
  RegisterFormats(m);
  RegisterPickling(m);
  RegisterPages(m);
}
