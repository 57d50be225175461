// Decompositions and Higuchi slopes that must come out bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "bits.hpp"
#include "emd_estimator/emd_estimator.hpp"
#include "golden.hpp"
#include "hig/hig.hpp"
#include "programs/diagnostics.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::GoldenDir;
using vardel_test::ReadCases;
using vardel_test::ReadF64;

// Each case gives a file name, the sizes and limits for set_emd, and one expected iteration count
// per row. A fresh emd_estimator decomposes the stored input, then every row is compared by its
// bits and its count, and nothing may reach the console.
TEST(GoldenDecomposition, TablesMatchBitForBit) {
  VARDEL_REQUIRE_GOLDEN("emd/cases.tsv");
  const auto cases = ReadCases(GoldenDir() / "emd/cases.tsv");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    const int32_t samples = std::stoi(c[1]);
    const int32_t num_imf = std::stoi(c[2]);
    const int32_t max_iter = std::stoi(c[3]);
    const auto input = ReadF64(GoldenDir() / "emd" / (c[0] + ".input.f64"));
    const auto expected = ReadF64(GoldenDir() / "emd" / (c[0] + ".imfs.f64"));
    ASSERT_EQ(input.size(), static_cast<std::size_t>(samples));

    std::ostringstream console;
    emd_estimator emd(PrintingTo(console));
    ASSERT_TRUE(emd.set_emd(max_iter, num_imf, samples).ok());
    const ImfTable& table = emd.dec_emd(input);
    ASSERT_EQ(table.rows(), num_imf);

    std::stringstream iterations_text(c[4]);
    std::string iterations;
    for (int32_t r = 0; r < num_imf; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      // The counts are comma-separated and taken in row order: from "12,7,9" row 1 gets 7.
      std::getline(iterations_text, iterations, ',');
      EXPECT_EQ(emd.iterations()[r], std::stoi(iterations));
      // The expected rows lie end to end, so with 1000 samples row 2 starts at 2000. The cast
      // comes first so that the product is formed in size_t, not int32_t.
      const std::span<const double> want(expected.data() + static_cast<std::size_t>(r) * samples,
                                         static_cast<std::size_t>(samples));
      EXPECT_TRUE(BitsEqual(want, table.row(r)));
    }
    EXPECT_EQ(console.str(), "");
  }
}

TEST(GoldenHiguchi, SlopesMatchBitForBit) {
  VARDEL_REQUIRE_GOLDEN("hig/cases.tsv");
  const auto windows = ReadF64(GoldenDir() / "hig/windows.f64");
  const auto cases = ReadCases(GoldenDir() / "hig/cases.tsv");
  ASSERT_FALSE(cases.empty());
  // One estimator serves all cases, so a slope that depended on an earlier window would show up
  // here.
  hig_estimator estimator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    const auto offset = std::stoul(c[1]);
    const int32_t length = std::stoi(c[2]);
    ASSERT_LE(offset + static_cast<std::size_t>(length), windows.size());
    const double slope = estimator.gen_hig(windows.data() + offset, length);
    // A NaN's sign and payload are not compared, only that the slope is one.
    if (c[3] == "nan") {
      EXPECT_TRUE(std::isnan(slope)) << slope;
    } else {
      const double want = std::strtod(c[3].c_str(), nullptr);
      EXPECT_TRUE(BitsEqual(std::span(&want, 1), std::span(&slope, 1)));
    }
  }
}

}  // namespace
