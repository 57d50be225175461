// Bit-for-bit comparison of double arrays, naming the first index that
// differs (NaN equals NaN of the same pattern, -0 differs from +0).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace vardel_test {

inline bool SameBits(double a, double b) {
  // Plain == would call a NaN unequal to itself and +0 equal to -0, so the 64-bit patterns are
  // compared as integers.
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// %a writes a finite double exactly, so two values that differ only in the last bit still print
// differently in a failure message.
inline std::string Hex(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

inline ::testing::AssertionResult BitsEqual(std::span<const double> expected,
                                            std::span<const double> actual) {
  // The loop below indexes both spans by the expected length, so unequal lengths must return
  // first; two empty spans succeed.
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "lengths differ: expected " << expected.size() << ", got " << actual.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!SameBits(expected[i], actual[i])) {
      return ::testing::AssertionFailure() << "first difference at index " << i << ": expected "
                                           << Hex(expected[i]) << ", got " << Hex(actual[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Raw little-endian doubles, no header.
inline std::vector<double> ReadF64(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops a trailing partial value: 20 bytes give 2 doubles and the last 4 bytes are
  // ignored. A file that cannot be opened gives an empty vector.
  std::vector<double> values(bytes.size() / sizeof(double));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

inline std::string ReadText(const std::string& path) {
  // Binary mode keeps line ends as stored; a failed open reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vardel_test
