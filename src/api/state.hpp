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
  ::Decomposition core;
  // Every window's exponents of every candidate row, estimated on the first
  // choice that needs them.
  std::mutex exponents_mutex;
  bool exponents_ready = false;
  std::vector<double> exponents;
};

inline Error Fail(ErrorKind kind, std::string message, std::string path = {}) {
  return Error{kind, std::move(message), std::move(path)};
}

}  // namespace vardel
