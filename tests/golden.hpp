// Access to the exact cases in tests/golden: signals with the results the
// tool must produce, bit for bit. The tests read them and never write them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vardel_test {

inline std::filesystem::path GoldenDir() { return VARDEL_GOLDEN_DIR; }

// Rows of a tab-separated case table, header dropped.
inline std::vector<std::vector<std::string>> ReadCases(const std::filesystem::path& tsv) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(tsv);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream fields_in(line);
    std::string field;
    while (std::getline(fields_in, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

}  // namespace vardel_test

// The cases come with the checkout, so a missing one is a failure, not a
// skip (a -DVARDEL_GOLDEN_DIR pointing elsewhere must hold them too).
#define VARDEL_REQUIRE_GOLDEN(sub)                                               \
  do {                                                                           \
    if (!std::filesystem::exists(::vardel_test::GoldenDir() / (sub))) {          \
      FAIL() << "exact cases missing at " << ::vardel_test::GoldenDir() / (sub); \
    }                                                                            \
  } while (0)
