// vardel._core: the listening pages' script and style, their figures and their
// Options entries, as vardel-inspect and vardel-sweep write them, for the
// pages vardel-batch writes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "module.hpp"
#include "vardel/pages.hpp"

namespace vardel_python {

// Gives Python the pieces of a listening page: its script and style, the text of index.html, the
// low-frequency energy share and the list of options in force. The pieces come from the library's
// page functions, so pages put together in Python match those of the command-line programs.
// Results leave as plain dicts, strings, numbers and tuples, and nothing is written to disk here.
void RegisterPages(py::module_& m) {
  m.def(
      "page_assets",
      [] {
        // Filled from the library's own list of names, so an asset added there shows up without a
        // change here. The map keeps the names sorted.
        std::map<std::string, std::string> assets;
        for (const std::string& name : vardel::PageAssetNames()) {
          assets[name] = vardel::PageAsset(name);
        }
        return assets;
      },
      "The listening pages' files beside index.html (page.js, page.css) by name, with their "
      "text.");
  m.def(
      "page_html",
      [](const std::string& title, const std::string& data) {
        return vardel::PageText(title, data);
      },
      py::arg("title"), py::arg("data"),
      "The text of a listening page's index.html: its title, and its data as JSON text in "
      "which '<' and '>' are escaped (json.dumps(..., ensure_ascii=True) then replacing them "
      "by \\u003c and \\u003e).");
  m.def(
      "energy_share_below",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& signal,
         double samplerate, double frequency) {
        // The span covers every element of the converted array, which is contiguous, and it stays
        // valid without the GIL because the argument holds the array for the whole call.
        const std::span<const double> values(signal.data(),
                                             static_cast<std::size_t>(signal.size()));
        py::gil_scoped_release released;
        return vardel::EnergyShareBelow(values, samplerate, frequency);
      },
      py::arg("signal"), py::arg("samplerate"), py::arg("frequency") = vardel::kLowFrequency,
      "The share of a signal's energy below frequency (Hz) as the grid page shows it: averaged "
      "Hann-windowed half-overlapping segments of 8192 samples; NaN without energy.");
  m.def(
      "page_option_entries",
      [](double dither, uint64_t seed, int32_t crossfade, bool keep_residue) {
        // Pairs of strings reach Python as tuples by way of pybind11/stl.h, so PageEntry itself
        // needs no binding.
        std::vector<std::pair<std::string, std::string>> entries;
        for (vardel::PageEntry& entry :
             vardel::MethodOptionEntries(MethodOf(dither, seed, crossfade, keep_residue))) {
          // The entries belong to a temporary list that ends with the loop, so their strings are
          // moved out and not copied.
          entries.emplace_back(std::move(entry.name), std::move(entry.value));
        }
        return entries;
      },
      py::arg("dither") = 0.0, py::arg("seed") = 0, py::arg("crossfade") = 0,
      py::arg("keep_residue") = true,
      "The options that change a result as a page lists them under Options: (name, value) "
      "for each that is on, by its command-line name (--dither, --seed, --crossfade, "
      "--drop-residue); empty when all are off.");
}

}  // namespace vardel_python
