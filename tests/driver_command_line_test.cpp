// The argument table: counts, conversions, the verbose word and the texts.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "driver/command_line.hpp"
#include "driver_texts.hpp"

namespace {

// These are references, so the shared texts stay in one place; the case table below copies them
// into its rows.
const std::string& kUsage = vardel_test::kUsageText;
const std::string& kWrongCount = vardel_test::kWrongCountText;

// Keeps the parse result beside everything written to the two streams, so that one call lets a
// test check the value, the output and the warnings together.
struct Parsed {
  CommandLine command_line;
  std::string out;
  std::string err;
};

// Puts the program name in front, so the size of after_name is the argument count the tests speak
// of. The argv entries point into the caller's strings, which have to stay alive and unchanged
// during the parse.
Parsed Parse(const std::vector<std::string>& after_name) {
  std::vector<const char*> argv{"Vardel"};
  for (const std::string& arg : after_name) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  // The texts start out empty and are filled after the call, once the parser has written all it
  // has to say.
  Parsed parsed{ParseCommandLine(argv, out, err), "", ""};
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// The count leaves out the program name. An empty expected_out marks the counts that start a run.
struct CountCase {
  int arguments;
  std::string expected_out;
};
// GoogleTest finds this overload through the parameter's type and shows its text in failures;
// without it the parameter would be shown as raw bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.arguments << " arguments"; }

class ArgumentCount : public ::testing::TestWithParam<CountCase> {};

// A wrong count is no failure in the exit status: it stays 0 for each count in the table, and only
// the missing settings tell the caller not to run.
TEST_P(ArgumentCount, OnlyFourOrFiveStartARun) {
  const CountCase& c = GetParam();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(c.arguments));
  // Whole numbers where the counts and the threshold go, which warn of nothing.
  for (int i = 0; i < c.arguments; ++i) {
    // For five arguments this gives "0a", "1a", "4", "0.5" and "4a". Indexes 2 and 3 are the two
    // numbers, and they have to be whole or the check for an empty error text would fail.
    args.push_back(i == 2 ? "4" : i == 3 ? "0.5" : std::to_string(i) + "a");
  }
  const Parsed parsed = Parse(args);
  EXPECT_EQ(parsed.out, c.expected_out);
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(parsed.command_line.exit_status, 0);
  EXPECT_EQ(parsed.command_line.settings.has_value(), c.arguments == 4 || c.arguments == 5);
}

// The counts 3 and 6 sit right beside the accepted 4 and 5. No arguments at all print the usage
// text, while the other refused counts print the wrong-count text.
INSTANTIATE_TEST_SUITE_P(, ArgumentCount,
                         ::testing::Values(CountCase{0, kUsage}, CountCase{1, kWrongCount},
                                           CountCase{2, kWrongCount}, CountCase{3, kWrongCount},
                                           CountCase{4, ""}, CountCase{5, ""},
                                           CountCase{6, kWrongCount}, CountCase{7, kWrongCount}));

// Here even the program name is absent, so a count taken as the size minus one would wrap around.
// The result has to equal that of the name alone.
TEST(ArgumentVector, AnEmptyOneIsABareInvocation) {
  std::ostringstream out;
  std::ostringstream err;
  const CommandLine command_line = ParseCommandLine({}, out, err);
  EXPECT_EQ(out.str(), kUsage);
  EXPECT_FALSE(command_line.settings.has_value());
}

// Blanks, upper case and an empty path come through unchanged, so the parser neither trims nor
// refuses them.
TEST(Settings, PathsAreTakenAsTheyStand) {
  const Parsed parsed = Parse({" in put.WAV ", "", "3", "0.25"});
  // This has to be an ASSERT, since the lines after it dereference the optional.
  ASSERT_TRUE(parsed.command_line.settings);
  EXPECT_EQ(parsed.command_line.settings->input_file, " in put.WAV ");
  EXPECT_EQ(parsed.command_line.settings->output_file, "");
}

// A row that leaves out the third value expects a warning, so "6abc" with 6 means read as 6 and
// warned about.
struct CountText {
  std::string text;
  int32_t value;
  bool whole = false;  // a sign and digits only: no warning
};
// The quotes make an empty text and outer blanks visible in a failure.
void PrintTo(const CountText& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class NumImfConversion : public ::testing::TestWithParam<CountText> {};

// The value is atoi's whatever the text; a text that is not wholly a count
// also gets one warning line naming the argument, the text and the value.
TEST_P(NumImfConversion, ReadsTheLeadingDigitsAsAtoiDoes) {
  const CountText& c = GetParam();
  // The threshold "1" is a whole number, so a warning can only come from the count under test.
  const Parsed parsed = Parse({"in", "out", c.text, "1"});
  ASSERT_TRUE(parsed.command_line.settings) << parsed.err;
  EXPECT_EQ(parsed.command_line.settings->num_IMF, c.value);
  EXPECT_EQ(parsed.out, "");
  if (c.whole) {
    EXPECT_EQ(parsed.err, "");
  } else {
    EXPECT_EQ(parsed.err, "Vardel: warning: num_IMF \"" + c.text +
                              "\" is not a number as a whole; it was read as " +
                              std::to_string(c.value) + "\n");
  }
}

// Leading blanks are skipped for the value but still cost a warning, while a sign does not. "0x1A"
// stops at the x and gives 0. The last row shows that length is no overflow: its zeros lead up to
// 2147483647, the largest int32_t.
INSTANTIATE_TEST_SUITE_P(
    , NumImfConversion,
    ::testing::Values(CountText{"6", 6, true}, CountText{"6abc", 6}, CountText{"abc", 0},
                      CountText{"eight", 0}, CountText{"", 0}, CountText{" \t\n12", 12},
                      CountText{"+7", 7, true}, CountText{"-0", 0, true}, CountText{"0x1A", 0},
                      CountText{"3.9", 3}, CountText{"12 34", 12}, CountText{"12 ", 12},
                      CountText{"- 5", 0}, CountText{"2147483647", 2147483647, true},
                      CountText{"0000000000002147483647x", 2147483647}));

class NumImfRefusal : public ::testing::TestWithParam<std::string> {};

// The value decides, not the spelling: " -6abc" would only be a warning if its leading number, -6,
// were not negative. 2147483648 is one more than an int32_t holds.
TEST_P(NumImfRefusal, IsOneLineOnStandardErrorAndStatusOne) {
  const Parsed parsed = Parse({"in", "out", GetParam(), "1"});
  EXPECT_FALSE(parsed.command_line.settings.has_value());
  EXPECT_EQ(parsed.command_line.exit_status, 1);
  EXPECT_EQ(parsed.out, "");
  EXPECT_NE(parsed.err.find("num_IMF \"" + GetParam() + "\""), std::string::npos) << parsed.err;
  // The first newline has to be the last character, which makes it one line. For an empty text
  // both sides would be npos, so it is the check above that proves something was written.
  EXPECT_EQ(parsed.err.find('\n'), parsed.err.size() - 1) << parsed.err;
}

INSTANTIATE_TEST_SUITE_P(, NumImfRefusal,
                         ::testing::Values("-1", " -6abc", "-2147483648", "2147483648",
                                           "99999999999999999999", "-99999999999999999999"));

struct ThresholdText {
  std::string text;
  double value;
  std::string read_as = {};  // the value as the warning gives it; empty: no warning
};
void PrintTo(const ThresholdText& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ThresholdConversion : public ::testing::TestWithParam<ThresholdText> {};

TEST_P(ThresholdConversion, ReadsTheLongestNumberPrefixAsAtofDoes) {
  const ThresholdText& c = GetParam();
  const Parsed parsed = Parse({"in", "out", "4", c.text});
  ASSERT_TRUE(parsed.command_line.settings);
  // Bits are compared because a NaN is unequal to itself and -0.0 equals 0.0 under ==, which would
  // break the NaN rows and let a lost sign pass.
  EXPECT_TRUE(vardel_test::SameBits(parsed.command_line.settings->Hurst_threshold, c.value))
      << vardel_test::Hex(parsed.command_line.settings->Hurst_threshold);
  EXPECT_EQ(parsed.out, "");
  if (c.read_as.empty()) {
    EXPECT_EQ(parsed.err, "");
  } else {
    // The hint about the separator is expected just for texts with a comma: "0,5" is read as 0 and
    // gets it, "0.5x" does not.
    const std::string comma =
        c.text.find(',') != std::string::npos ? " (the decimal separator is '.')" : "";
    EXPECT_EQ(parsed.err, "Vardel: warning: Hurst_threshold \"" + c.text +
                              "\" is not a number as a whole; it was read as " + c.read_as + comma +
                              "\n");
  }
}

// "0x1.8p1" is 1.5 times 2, so 3, and counts as whole. "1e" has no exponent digits, so the number
// ends after the 1. "1e999" overflows to infinity without a warning, and " 0.5" is warned about
// for its leading blank alone.
INSTANTIATE_TEST_SUITE_P(
    , ThresholdConversion,
    ::testing::Values(ThresholdText{"0.5", 0.5}, ThresholdText{"0.5x", 0.5, "0.5"},
                      ThresholdText{"0,5", 0.0, "0"}, ThresholdText{"eight", 0.0, "0"},
                      ThresholdText{"x", 0.0, "0"}, ThresholdText{"", 0.0, "0"},
                      ThresholdText{"  -1.25e1junk", -12.5, "-12.5"},
                      ThresholdText{" 0.5", 0.5, "0.5"}, ThresholdText{"0x1.8p1", 3.0},
                      ThresholdText{"1e", 1.0, "1"}, ThresholdText{".5", 0.5},
                      ThresholdText{"-inf", -HUGE_VAL}, ThresholdText{"INFINITY", HUGE_VAL},
                      ThresholdText{"1e999", HUGE_VAL}, ThresholdText{"-0", -0.0},
                      ThresholdText{"0.123456789", 0.123456789},
                      // The warning shows a NaN's sign, unlike file names.
                      ThresholdText{"nanx", std::numeric_limits<double>::quiet_NaN(), "nan"},
                      ThresholdText{"-nanx", -std::numeric_limits<double>::quiet_NaN(), "-nan"},
                      ThresholdText{"infx", HUGE_VAL, "inf"}));

// Only being a NaN is checked here, since the bits that "NaN(123)" yields are up to the C library.
TEST(ThresholdNan, StaysNan) {
  for (const char* text : {"nan", "NaN(123)", "-nan"}) {
    const Parsed parsed = Parse({"in", "out", "4", text});
    ASSERT_TRUE(parsed.command_line.settings);
    EXPECT_TRUE(std::isnan(parsed.command_line.settings->Hurst_threshold)) << text;
  }
}

struct VerboseWord {
  std::string word;
  bool verbose;
};
void PrintTo(const VerboseWord& c, std::ostream* os) { *os << '"' << c.word << '"'; }

class VerboseSwitch : public ::testing::TestWithParam<VerboseWord> {};

// Three leading characters decide: "offline" silences as "off" does, while " off" fails at its
// first character and "of" at its end.
TEST_P(VerboseSwitch, OnlyALowerCaseOffPrefixSilences) {
  const Parsed parsed = Parse({"in", "out", "4", "1", GetParam().word});
  ASSERT_TRUE(parsed.command_line.settings);
  EXPECT_EQ(parsed.command_line.settings->verbose, GetParam().verbose);
}

INSTANTIATE_TEST_SUITE_P(, VerboseSwitch,
                         ::testing::Values(VerboseWord{"off", false}, VerboseWord{"offline", false},
                                           VerboseWord{"off ", false}, VerboseWord{"OFF", true},
                                           VerboseWord{"Off", true}, VerboseWord{"oFf", true},
                                           VerboseWord{"of", true}, VerboseWord{"o", true},
                                           VerboseWord{"", true}, VerboseWord{"on", true},
                                           VerboseWord{" off", true}, VerboseWord{"0ff", true}));

TEST(VerboseDefault, FourArgumentsLeaveItOn) {
  const Parsed parsed = Parse({"in", "out", "4", "1"});
  ASSERT_TRUE(parsed.command_line.settings);
  EXPECT_TRUE(parsed.command_line.settings->verbose);
}

// Short fifth arguments placed right before an unreadable page: reading one
// byte past the terminator would fault.
TEST(VerboseWordEnd, AShortWordIsNotReadPastItsEnd) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One mapping of two pages ensures that the second lies directly behind the first. Its size
  // comes from sysconf because mprotect works on whole pages.
  void* const area =
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char* const guard = static_cast<char*>(area) + page;
  ASSERT_EQ(::mprotect(guard, page, PROT_NONE), 0);
  for (const std::string word : {"", "o", "of"}) {
    // For "of" the start is guard - 3, so the o, the f and the terminator fill the last three
    // bytes before the guard page. For the empty word only the terminator is there, at guard - 1.
    char* const start = guard - word.size() - 1;
    std::memcpy(start, word.c_str(), word.size() + 1);
    // Built by hand because Parse takes std::string arguments, which would move the word away from
    // the guard page.
    const char* argv[] = {"Vardel", "in", "out", "4", "1", start};
    std::ostringstream out;
    std::ostringstream err;
    const CommandLine command_line = ParseCommandLine(argv, out, err);
    ASSERT_TRUE(command_line.settings);
    EXPECT_TRUE(command_line.settings->verbose) << word;
  }
  ::munmap(area, 2 * page);
}

}  // namespace
