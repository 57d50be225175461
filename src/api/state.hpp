// What a public Decomposition holds, shared by the files of the library that
// decompose, choose and rebuild.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stage/rebuild.hpp"
#include "vardel/vardel.hpp"

namespace vardel {

struct Decomposition::State {
  std::vector<double> input;
  detail::Decomposition core;
  // Every window's exponents of every candidate row, estimated on the first
  // choice that needs them.
  std::mutex exponents_mutex;
  bool exponents_ready = false;
  std::vector<double> exponents;
};

// An error whose facts are one text of the library's (`detail`).
inline Error Fail(ErrorKind kind, std::string detail, std::string path = {}) {
  Error error = MakeError(kind, std::move(path));
  error.detail = std::move(detail);
  return error;
}

// Not enough memory for `num_imf` rows of `samples` samples (num_imf < 0:
// for reading or writing a signal, which has no rows), as every call
// reports it: the facts, no text.
inline Error OutOfMemory(int32_t num_imf, std::size_t samples) {
  Error error = MakeError(ErrorKind::out_of_memory);
  error.num_imf = num_imf;
  error.count = static_cast<int64_t>(samples);
  return error;
}

// Whether the first `num_imf` rows of a decomposition can be walked; not
// when it kept no input (DecomposeOptions::keep_input) and they are fewer
// than its own, whose residue is made from the input (invalid_argument:
// num_imf, count the rows).
inline Result<bool> NeedsInput(const Decomposition& decomposition, int32_t num_imf) {
  if (num_imf >= decomposition.rows() || !decomposition.state()->input.empty() ||
      decomposition.samples() == 0) {
    return true;
  }
  Error error = Fail(ErrorKind::invalid_argument,
                     "num_IMF " + std::to_string(num_imf) + " is below the " +
                         std::to_string(decomposition.rows()) +
                         " IMFs of a decomposition that kept no input (keep_input), whose every "
                         "row alone can be walked");
  error.num_imf = num_imf;
  error.count = decomposition.rows();
  return error;
}

// The first `num_imf` rows of `decomposition` (all of them when negative,
// which sets num_imf), or why a walk cannot take them: a num_imf above the
// rows (invalid_argument: num_imf, count the rows), a signal shorter than
// one window (too_short), or rows a decomposition without its input cannot
// give (NeedsInput). The one check of Choose, WindowExponents and Rebuild.
inline Result<bool> CheckRows(const Decomposition& decomposition, int32_t& num_imf) {
  const int32_t rows = decomposition.rows();
  if (num_imf < 0) num_imf = rows;
  if (num_imf > rows) {
    Error error =
        Fail(ErrorKind::invalid_argument, "num_IMF " + std::to_string(num_imf) + " is above the " +
                                              std::to_string(rows) + " IMFs of the decomposition");
    error.num_imf = num_imf;
    error.count = rows;
    return error;
  }
  if (Result<bool> room = detail::CheckOneWindow(static_cast<int64_t>(decomposition.samples()));
      !room) {
    return room;
  }
  return NeedsInput(decomposition, num_imf);
}

// CheckMethodOptions on a choice's or a rebuild's own options.
inline Result<bool> CheckRebuildOptions(const ChooseOptions& options) {
  MethodOptions method;
  method.crossfade = options.crossfade;
  method.keep_residue = options.keep_residue;
  return CheckMethodOptions(method);
}

}  // namespace vardel
