// vardel._core: StreamInfo, Decomposition and Choice pickle to equal
// objects, their arrays bit for bit, so that they can be returned from
// another process (multiprocessing, Dask).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "module.hpp"
#include "vardel/vardel.hpp"

namespace vardel_python {

namespace {

// The values of a contiguous copy of any array of T's dtype.
template <typename T>
std::vector<T> ValuesOf(const py::handle& array) {
  // c_style gives one contiguous run and forcecast lets another dtype be converted, so the pointer
  // range copied below reads a 2-D table row by row.
  const auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!values) throw py::error_already_set();
  // The numbers get storage of their own, since the array behind values may be released when this
  // function returns.
  return std::vector<T>(values.data(), values.data() + values.size());
}

// Same dtype, shape and bytes: NaN equals itself and -0 differs from +0.
bool SameBits(const py::object& a, const py::object& b) {
  // None equals only None. Settling that here keeps it away from the unchecked reinterpret_borrow
  // to an array below.
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  const py::array x = py::reinterpret_borrow<py::array>(a);
  const py::array y = py::reinterpret_borrow<py::array>(b);
  // Identity is the cheap test; two distinct dtype objects can still describe the same type, which
  // equal() settles through Python.
  if (!x.dtype().is(y.dtype()) && !x.dtype().equal(y.dtype())) return false;
  if (x.ndim() != y.ndim()) return false;
  for (py::ssize_t d = 0; d < x.ndim(); ++d) {
    if (x.shape(d) != y.shape(d)) return false;
  }
  // tobytes writes the elements in C order whatever the strides, so a strided view equals a
  // contiguous copy. Shapes had to be compared first, because a (2, 6) and a (3, 4) table can hold
  // the same bytes.
  return x.attr("tobytes")().cast<std::string>() == y.attr("tobytes")().cast<std::string>();
}

// Compares the 64 bits, not the numbers: with plain == a Choice whose average is NaN would differ
// from its own unpickled copy, while 0.0 and -0.0 would count as equal.
bool SameDouble(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// What a pickled Decomposition carries beside its arrays: its kind, its
// shape and a checksum of every array's bytes in the order they are
// pickled, so that arrays of the right sizes but another shape or content
// (a transposed IMF table) are refused rather than chosen from.
constexpr const char* kDecompositionTag = "vardel.Decomposition";

// Folds one array into the running hash, which Checksum passes from call to call. Values are
// converted to T before hashing, so T is part of what the checksum means.
template <typename T>
void Mix(uint64_t& hash, const py::handle& array) {
  const auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!values) throw py::error_already_set();
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  const auto size = static_cast<std::size_t>(values.size()) * sizeof(T);
  // FNV-1a over 64-bit words, then over what is left byte by byte.
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  std::size_t i = 0;
  // Five int32 values are 20 bytes: two whole words here, then 4 single bytes below. Doubles fill
  // whole words, so they leave nothing for the second loop.
  for (; i + 8 <= size; i += 8) {
    uint64_t word = 0;
    // memcpy reads the word without alignment or aliasing trouble.
    std::memcpy(&word, bytes + i, 8);
    hash = (hash ^ word) * kPrime;
  }
  for (; i < size; ++i) hash = (hash ^ bytes[i]) * kPrime;
  hash = (hash ^ size) * kPrime;  // where one array ends and the next begins
}

// Runs once when pickling and again when unpickling, so the order of the arrays and their types
// are part of the pickle format: changing either makes existing pickles fail the comparison.
uint64_t Checksum(const py::handle& input, const py::handle& imfs, const py::handle& residue,
                  const py::handle& iterations) {
  // The starting value is FNV-1a's 64-bit offset basis.
  uint64_t hash = 0xcbf29ce484222325ULL;
  Mix<double>(hash, input);
  Mix<double>(hash, imfs);
  Mix<double>(hash, residue);
  Mix<int32_t>(hash, iterations);
  return hash;
}

// The shape of a pickled array, refused with what was expected.
void CheckShape(const py::handle& value, const char* name,
                const std::vector<py::ssize_t>& expected) {
  const py::array array = py::array::ensure(value);
  if (!array) RaiseInvalid(std::string("not a pickled Decomposition: no ") + name);
  std::vector<py::ssize_t> shape(array.shape(), array.shape() + array.ndim());
  if (shape == expected) return;
  // Writes dimensions as Python prints a tuple: {4096} becomes "(4096,)" and {3, 4096} becomes
  // "(3, 4096)".
  const auto text = [](const std::vector<py::ssize_t>& dims) {
    std::string out = "(";
    for (std::size_t d = 0; d < dims.size(); ++d) {
      out += (d > 0 ? ", " : "") + std::to_string(dims[d]);
    }
    return out + (dims.size() == 1 ? ",)" : ")");
  };
  RaiseInvalid(std::string("not a pickled Decomposition: ") + name + " of shape " + text(shape) +
               ", not " + text(expected));
}

// The order of these fields is the pickle format of StreamInfo; the unpickling side picks them out
// by position.
auto InfoFields(const vardel::StreamInfo& i) {
  return std::make_tuple(i.frames, i.samplerate, i.channels, i.format, i.sections, i.seekable);
}

}  // namespace

// Adds to classes that already exist: StreamInfo, Decomposition and Choice must be attributes of m
// before this is called, or m.attr throws.
void RegisterPickling(py::module_& m) {
  auto info = py::reinterpret_borrow<py::class_<vardel::StreamInfo>>(m.attr("StreamInfo"));
  // The state is a tuple of one item, itself the tuple of six fields, which is why unpickling
  // reads state[0].
  info.def(py::pickle(
      [](const vardel::StreamInfo& i) { return py::make_tuple(InfoFields(i)); },
      [](const py::tuple& state) {
        const auto f =
            state[0].cast<std::tuple<int64_t, int32_t, int32_t, int32_t, int32_t, int32_t>>();
        return vardel::StreamInfo{std::get<0>(f), std::get<1>(f), std::get<2>(f),
                                  std::get<3>(f), std::get<4>(f), std::get<5>(f)};
      }));

  auto decomposition = py::reinterpret_borrow<py::class_<PyDecomposition>>(m.attr("Decomposition"));
  decomposition
      .def(py::pickle(
          [](const py::object& self) {
            // The four arrays are fetched once, so the checksum is taken over the same objects
            // that are pickled.
            const py::object input = self.attr("input");
            const py::object imfs = self.attr("imfs");
            const py::object residue = self.attr("residue");
            const py::object iterations = self.attr("iterations");
            const auto& d = self.cast<const PyDecomposition&>().decomposition;
            // Positions 0 to 3 are the arrays, 4 the diagnostics and 5 the signature; the function
            // below reads them by these indices.
            return py::make_tuple(input, imfs, residue, iterations, self.attr("diagnostics"),
                                  py::make_tuple(kDecompositionTag, d.rows(), d.samples(),
                                                 Checksum(input, imfs, residue, iterations)));
          },
          [](const py::tuple& state) {
            if (state.size() != 6) RaiseInvalid("not a pickled Decomposition");
            const auto signature = state[5].cast<py::tuple>();
            // The tag is tested to be a string before it is cast, so a foreign value gets this
            // message instead of a cast error.
            if (signature.size() != 4 || !py::isinstance<py::str>(signature[0]) ||
                signature[0].cast<std::string>() != kDecompositionTag) {
              RaiseInvalid("not a pickled Decomposition");
            }
            const auto rows = signature[1].cast<py::ssize_t>();
            const auto samples = signature[2].cast<py::ssize_t>();
            // The checksum sees only a flat run of bytes and would accept a table reshaped from
            // (2, 6) to (3, 4), so shapes are checked on their own.
            CheckShape(state[0], "input", {samples});
            CheckShape(state[1], "imfs", {rows, samples});
            CheckShape(state[2], "residue", {samples});
            CheckShape(state[3], "iterations", {rows});
            if (Checksum(state[0], state[1], state[2], state[3]) != signature[3].cast<uint64_t>()) {
              RaiseInvalid(
                  "not a pickled Decomposition: its arrays differ from those it was pickled with");
            }
            // The flat vectors are copies, so the new object does not depend on the arrays in the
            // pickle.
            vardel::Result<vardel::Decomposition> d = vardel::AssembleDecomposition(
                ValuesOf<double>(state[0]), ValuesOf<double>(state[1]), ValuesOf<double>(state[2]),
                ValuesOf<int32_t>(state[3]));
            if (!d) Raise(d.error());
            return PyDecomposition{std::move(*d), state[4].cast<std::vector<std::string>>()};
          }))
      .def("__eq__", [](const py::object& a, const py::object& b) {
        // Another type compares unequal instead of raising.
        if (!py::isinstance<PyDecomposition>(b)) return false;
        for (const char* name : {"input", "imfs", "residue", "iterations"}) {
          if (!SameBits(a.attr(name), b.attr(name))) return false;
        }
        return a.cast<const PyDecomposition&>().diagnostics ==
               b.cast<const PyDecomposition&>().diagnostics;
      });

  auto choice = py::reinterpret_borrow<py::class_<PyChoice>>(m.attr("Choice"));
  choice
      .def(py::pickle(
          [](const py::object& self) {
            const auto& c = self.cast<const PyChoice&>();
            // What is worked out from the decomposition travels worked out:
            // the decomposition itself stays behind.
            return py::make_tuple(c.num_imf, c.threshold, c.output, c.exponents, c.cut_imf, c.hit,
                                  c.windows, c.hits, c.hit_sum, c.average_cut_imf, c.nan_warnings,
                                  self.attr("removed"), self.attr("all_exponents"));
          },
          [](const py::tuple& state) {
            if (state.size() != 13) RaiseInvalid("not a pickled Choice");
            // No decomposition is restored. Since removed and all_exponents arrive filled in,
            // their properties return them without asking for one.
            PyChoice c;
            c.num_imf = state[0].cast<int32_t>();
            c.threshold = state[1].cast<double>();
            c.output = state[2];
            c.exponents = state[3];
            c.cut_imf = state[4];
            c.hit = state[5];
            c.windows = state[6].cast<int32_t>();
            c.hits = state[7].cast<int32_t>();
            c.hit_sum = state[8].cast<double>();
            c.average_cut_imf = state[9].cast<double>();
            c.nan_warnings = state[10].cast<int32_t>();
            c.removed = state[11];
            c.all_exponents = state[12];
            return c;
          }))
      .def("__eq__", [](const PyChoice& a, const py::object& other) {
        if (!py::isinstance<PyChoice>(other)) return false;
        const auto& b = other.cast<const PyChoice&>();
        // The decomposition, removed and all_exponents take no part, so comparing computes nothing
        // and a copy that left its decomposition behind still equals its original.
        return a.num_imf == b.num_imf && SameDouble(a.threshold, b.threshold) &&
               a.windows == b.windows && a.hits == b.hits && SameDouble(a.hit_sum, b.hit_sum) &&
               SameDouble(a.average_cut_imf, b.average_cut_imf) &&
               a.nan_warnings == b.nan_warnings && SameBits(a.output, b.output) &&
               SameBits(a.exponents, b.exponents) && SameBits(a.cut_imf, b.cut_imf) &&
               SameBits(a.hit, b.hit);
      });
}

}  // namespace vardel_python
