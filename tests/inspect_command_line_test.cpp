// vardel-inspect's arguments, parsed in-process: which ones start a run,
// what the others print, and the settings a run gets.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "inspect/command_line.hpp"

namespace {

// The first line of the usage text, newline included. The cases compare it as a prefix, so it pins
// that line whole and leaves the text after it free.
constexpr const char* kUsageStart =
    "usage: vardel-inspect INPUT NUM_IMF HURST_THRESHOLD OUTPUT_DIR\n";

// One parser call's result, with everything it wrote to each of the two streams.
struct Parsed {
  InspectCommandLine command_line;
  std::string out;
  std::string err;
};

// Puts the program's name first, as main would receive it. The argv pointers refer to the strings
// in after_name, which outlive the call.
Parsed Parse(const std::vector<std::string>& after_name) {
  std::vector<const char*> argv{"vardel-inspect"};
  for (const std::string& arg : after_name) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  Parsed parsed{ParseInspectCommandLine(argv, out, err), "", ""};
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// For out and err an empty string is itself an expectation: that stream must stay empty. status is
// compared only when run is false.
struct ArgumentsCase {
  std::string name;
  std::vector<std::string> args;
  bool run;         // settings given back
  int status;       // otherwise the exit status
  std::string out;  // what standard output starts with
  std::string err;  // what standard error starts with
};
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class ParseInspectArguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ParseInspectArguments, StartARunOrEndWithTheirText) {
  const ArgumentsCase& c = GetParam();
  const Parsed parsed = Parse(c.args);
  EXPECT_EQ(parsed.command_line.settings.has_value(), c.run);
  // With settings given back there is no exit status to check, so a starting case's 0 is only a
  // filler.
  if (!c.run) {
    EXPECT_EQ(parsed.command_line.exit_status, c.status);
  }
  // Silence needs its own branch: every string starts with the empty string, so the prefix check
  // below would accept any output.
  if (c.out.empty()) {
    EXPECT_EQ(parsed.out, "");
  } else {
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    EXPECT_EQ(parsed.out.rfind(c.out, 0), 0u) << parsed.out;
  }
  if (c.err.empty()) {
    EXPECT_EQ(parsed.err, "");
  } else {
    EXPECT_EQ(parsed.err.rfind(c.err, 0), 0u) << parsed.err;
  }
}

// A std::string, not a character pointer, so that the cases can append to it with +.
const std::string kWrongCount = "vardel-inspect: 4 arguments expected, ";

// The lambda turns each case's name into part of the test's name, so names must be unique and hold
// only letters, digits and underscores. The value 4294967300 is 2^32 + 4: cut to 32 bits it would
// pass as a plausible 4, so the case demands a refusal instead.
INSTANTIATE_TEST_SUITE_P(
    , ParseInspectArguments,
    ::testing::Values(
        ArgumentsCase{"none", {}, false, 0, kUsageStart, ""},
        ArgumentsCase{"help", {"--help"}, false, 0, kUsageStart, ""},
        ArgumentsCase{"version",
                      {"--version"},
                      false,
                      0,
                      std::string("vardel-inspect ") + VARDEL_VERSION + "\n",
                      ""},
        ArgumentsCase{"four", {"in.txt", "6", "0.5", "out"}, true, 0, "", ""},
        ArgumentsCase{"one", {"in.txt"}, false, 1, "", kWrongCount + "1 given\n" + kUsageStart},
        ArgumentsCase{
            "three", {"in.txt", "6", "0.5"}, false, 1, "", kWrongCount + "3 given\n" + kUsageStart},
        ArgumentsCase{
            "five", {"in.txt", "6", "0.5", "out", "off"}, false, 1, "", kWrongCount + "5 given\n"},
        // Beside other arguments, or misspelt, they are arguments like any.
        ArgumentsCase{"help_and_more", {"--help", "6"}, false, 1, "", kWrongCount + "2 given\n"},
        ArgumentsCase{"misspelt_help", {"-help"}, false, 1, "", kWrongCount + "1 given\n"},
        ArgumentsCase{
            "version_and_more", {"--version", "6", "0.5"}, false, 1, "", kWrongCount + "3 given\n"},
        ArgumentsCase{"help_as_input", {"--help", "6", "0.5", "out"}, true, 0, "", ""},
        ArgumentsCase{"negative_num_imf",
                      {"in.txt", "-1", "0.5", "out"},
                      false,
                      1,
                      "",
                      "vardel-inspect: num_IMF \"-1\" is negative"},
        ArgumentsCase{"num_imf_beyond_32_bits",
                      {"in.txt", "4294967300", "0.5", "out"},
                      false,
                      1,
                      "",
                      "vardel-inspect: num_IMF \"4294967300\" exceeds"}),
    [](const ::testing::TestParamInfo<ArgumentsCase>& info) { return info.param.name; });

// Compares whole texts, where the cases above check only how each one starts.
TEST(ParseInspectTexts, HelpGivesTheTextOfABareInvocation) {
  EXPECT_EQ(Parse({"--help"}).out, Parse({}).out);
  EXPECT_EQ(Parse({"in.txt"}).err, kWrongCount + "1 given\n" + Parse({}).out);
}

// The numbers as Vardel reads them, the paths as they stand.
TEST(ParseInspectSettings, AreReadAsVardelReadsItsArguments) {
  // The count skips the leading space and stops at the first letter, giving 12. The threshold is a
  // hexadecimal float, 1.5 * 2^-1 = 0.75, with the trailing letters ignored.
  const Parsed parsed = Parse({" in put.WAV ", " 12abc", "0x1.8p-1junk", "folder/ sub"});
  ASSERT_TRUE(parsed.command_line.settings) << parsed.err;
  const InspectSettings& settings = *parsed.command_line.settings;
  EXPECT_EQ(settings.input_file, " in put.WAV ");
  EXPECT_EQ(settings.num_IMF, 12);
  EXPECT_TRUE(vardel_test::SameBits(settings.Hurst_threshold, 0.75))
      << vardel_test::Hex(settings.Hurst_threshold);
  EXPECT_EQ(settings.output_dir.string(), "folder/ sub");

  // A count without digits reads as 0 and a NaN threshold is accepted; neither is refused. An
  // empty folder name also passes through unchanged.
  const Parsed words = Parse({"in.txt", "six", "nan", ""});
  ASSERT_TRUE(words.command_line.settings);
  EXPECT_EQ(words.command_line.settings->num_IMF, 0);
  EXPECT_TRUE(std::isnan(words.command_line.settings->Hurst_threshold));
  EXPECT_EQ(words.command_line.settings->output_dir.string(), "");
}

TEST(ParseInspectSettings, TakeTheOptionsWhereverTheyStand) {
  // Mixes a flag, the --name=value form and the --name value form among the positional arguments.
  // Without them exactly four remain: in.wav, 8, 0.5 and out.
  const Parsed parsed =
      Parse({"--drop-residue", "in.wav", "--dither=0.01", "8", "--seed", "5", "0.5", "out"});
  ASSERT_TRUE(parsed.command_line.settings) << parsed.err;
  const vardel::MethodOptions& m = parsed.command_line.settings->method;
  EXPECT_EQ(m.dither.rms, 0.01);
  EXPECT_EQ(m.dither.seed, 5u);
  EXPECT_FALSE(m.keep_residue);
  EXPECT_EQ(parsed.command_line.settings->num_IMF, 8);
  // Each list still holds four positional arguments, so the error must come from the option and
  // not from the count. In the second, --dither stands last with nothing after it to take as its
  // value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--crossfade", "2000", "in", "8", "0.5", "out"},
       "vardel-inspect: cross-fade 2000 is not within 0 .. 1024"},
      {{"in", "8", "0.5", "out", "--dither"}, "vardel-inspect: --dither needs a value"},
      {{"--seed", "x", "in", "8", "0.5", "out"}, "vardel-inspect: --seed \"x\" is not a seed"},
  };
  for (const auto& [args, err] : refused) {
    const Parsed r = Parse(args);
    EXPECT_FALSE(r.command_line.settings);
    EXPECT_EQ(r.command_line.exit_status, 1);
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
  }
}

}  // namespace
