// The texts the programs' tables are made of: the one CSV quoting rule and
// table, and the shortest text of a double that reads back as it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bits.hpp"
#include "vardel/csv.hpp"
#include "vardel/vardel.hpp"

namespace {

// The rule of Python's csv module (QUOTE_MINIMAL), with which vardel-batch
// writes its summary: quoted only where a reader would split or end the
// field there.
TEST(CsvField, IsQuotedOnlyWhereAReaderWouldSplitIt) {
  const struct {
    std::string field;
    std::string written;
  } cases[] = {
      {"k6_t0.5.wav", "k6_t0.5.wav"},
      {"", ""},
      {"a b;c\t'd'", "a b;c\t'd'"},  // spaces, semicolons, tabs and apostrophes stay
      {"take,2.wav", "\"take,2.wav\""},
      {"say \"hi\".wav", "\"say \"\"hi\"\".wav\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"\"", "\"\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(vardel::CsvField(c.field), c.written) << c.field;
  const std::vector<std::string> fields{"1", "a,b", "", "NaN"};
  EXPECT_EQ(vardel::CsvLine(fields), "1,\"a,b\",,NaN");
}

TEST(CsvTable, IsItsHeaderAndEachRowALineEndedByANewline) {
  vardel::CsvTable table{"name", "value"};
  EXPECT_EQ(table.text(), "name,value\n");
  table.Add({"x,y", "0.5"});
  const std::vector<std::string> row{"say \"hi\"", ""};
  table.Add(row);
  EXPECT_EQ(table.text(), "name,value\n\"x,y\",0.5\n\"say \"\"hi\"\"\",\n");
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The one shortest text of a double, which the file names, the figure, the
// page and the tables show.
TEST(ThresholdText, IsTheShortestTextThatReadsBackAsTheDouble) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0.123456789, "0.123456789"},  // the console's six digits would show 0.123457
      {0.5, "0.5"},
      {-1e-300, "-1e-300"},
      {1e-5, "1e-05"},
      {-0.0, "-0"},
      {kInfinity, "inf"},
      {-kInfinity, "-inf"},
      {kNan, "nan"},
      {-kNan, "nan"},  // a NaN's sign is not shown
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vardel::ThresholdText(c.value), c.text) << vardel_test::Hex(c.value);
    if (!std::isnan(c.value)) {
      EXPECT_TRUE(vardel_test::SameBits(std::strtod(c.text.c_str(), nullptr), c.value)) << c.text;
    }
  }
}

}  // namespace
