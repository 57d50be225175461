// Access to the shared exact cases: signals with the results the tool must
// produce, bit for bit.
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

// Outside CI a checkout without the exact cases skips these tests; in CI
// they must be there.
#define VARDEL_REQUIRE_GOLDEN(sub)                                                  \
  do {                                                                              \
    if (!std::filesystem::exists(::vardel_test::GoldenDir() / (sub))) {             \
      if (std::getenv("CI") != nullptr) {                                           \
        FAIL() << "exact cases missing at " << ::vardel_test::GoldenDir();          \
      }                                                                             \
      GTEST_SKIP() << "exact cases not found at " << ::vardel_test::GoldenDir();    \
    }                                                                               \
  } while (0)
