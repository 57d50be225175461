// What a public Decomposition holds, shared by the files of the library that
// decompose, choose and rebuild.
#pragma once

#include <mutex>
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

}  // namespace vardel
