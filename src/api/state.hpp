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

// Why the first `num_imf` rows of a decomposition that kept no input
// (DecomposeOptions::keep_input) cannot be walked: fewer rows than its own
// have another residue, made from the input.
inline std::optional<Error> NeedsInput(const Decomposition& decomposition, int32_t num_imf) {
  if (num_imf >= decomposition.rows() || !decomposition.state()->input.empty() ||
      decomposition.samples() == 0) {
    return std::nullopt;
  }
  return Fail(ErrorKind::invalid_argument,
              "num_IMF " + std::to_string(num_imf) + " is below the " +
                  std::to_string(decomposition.rows()) +
                  " IMFs of a decomposition that kept no input (keep_input), whose every row "
                  "alone can be walked");
}

// CheckMethodOptions on a choice's or a rebuild's own options.
inline Result<bool> CheckRebuildOptions(const ChooseOptions& options) {
  MethodOptions method;
  method.crossfade = options.crossfade;
  method.keep_residue = options.keep_residue;
  return CheckMethodOptions(method);
}

}  // namespace vardel
