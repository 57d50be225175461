// Whole processing runs on the shared exact cases: console text and rebuilt
// samples bit for bit.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "bits.hpp"
#include "driver/stage_texts.hpp"
#include "golden.hpp"
#include "stage/rebuild.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::GoldenDir;

std::vector<double> ReadNumbers(const std::string& path) {
  std::vector<double> values;
  FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) return values;
  double v;
  while (std::fscanf(in, "%lf", &v) == 1) values.push_back(v);
  std::fclose(in);
  return values;
}

TEST(GoldenRebuild, ConsoleAndSamplesMatch) {
  VARDEL_REQUIRE_GOLDEN("runs/cases.tsv");
  const auto cases = vardel_test::ReadCases(GoldenDir() / "runs/cases.tsv");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::istringstream arguments(c[2]);
    int32_t num_imf = 0;
    double threshold = 0.0;
    std::string verbose_word;
    arguments >> num_imf >> threshold >> verbose_word;
    const bool verbose = verbose_word.rfind("off", 0) != 0;

    const auto input = ReadNumbers(GoldenDir() / "runs" / c[1]);
    std::ostringstream console;
    const vardel::Result<std::vector<double>> outcome =
        RebuildSignal(input, num_imf, threshold, verbose, console);
    ASSERT_TRUE(outcome.ok());

    // The transcript starts with the two file-name lines of the driver.
    std::string expected = vardel_test::ReadText(GoldenDir() / "runs" / (c[0] + ".stdout"));
    for (int line = 0; line < 2; ++line) expected.erase(0, expected.find('\n') + 1);
    EXPECT_EQ(console.str(), expected);
    EXPECT_TRUE(
        BitsEqual(vardel_test::ReadF64(GoldenDir() / "runs" / (c[0] + ".output.f64")), *outcome));
  }
}

}  // namespace
