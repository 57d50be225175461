// Vardel's progress line on a terminal: standard error carries it only when
// it is a terminal and the progress text is on, standard output stays byte
// for byte as without a terminal, and the screen ends as it would without
// the line.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "terminal_support.hpp"

namespace {

using vardel_test::AsText;
using vardel_test::RunOnTerminal;
using vardel_test::RunVardelBinary;
using vardel_test::Screen;
using vardel_test::StdoutTo;
using vardel_test::TempDir;
using vardel_test::TestSignal;
using vardel_test::WriteFile;

// Noise with a NaN: the windows that hold it give NaN exponents, whose
// warnings Vardel prints on standard output beside the line. (A sample
// large enough to overflow the envelopes, which made the spline print its
// diagnostics here, is now refused before the run.)
std::vector<double> SignalWithWarnings() {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> gauss;
  std::vector<double> x(4096);
  for (double& v : x) v = gauss(rng);
  x[100] = std::numeric_limits<double>::quiet_NaN();
  return x;
}

struct TerminalCase {
  std::string name;
  std::vector<double> input;
  std::string verbose;  // fifth argument; empty: none
  StdoutTo out_to;
};
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class VardelOnTerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(VardelOnTerminal, ShowsProgressOnlyOnStandardErrorAndErasesIt) {
  const TerminalCase& c = GetParam();
  std::vector<std::string> args{"in.txt", "out.wav", "4", "0.5"};
  if (!c.verbose.empty()) args.push_back(c.verbose);
  const bool progress = c.verbose != "off";

  TempDir plain_dir;
  WriteFile(plain_dir / "in.txt", AsText(c.input));
  const vardel_test::ProcessResult plain = RunVardelBinary(args, plain_dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.err, "");

  TempDir dir;
  WriteFile(dir / "in.txt", AsText(c.input));
  const vardel_test::TerminalRun run = RunOnTerminal(VARDEL_BINARY, args, dir.path(), c.out_to);
  EXPECT_EQ(run.status, 0);
  const bool shown =
      run.terminal.find("IMF 1 of 4: sifting iteration 0 of 600, ") != std::string::npos;
  EXPECT_EQ(shown, progress) << run.terminal.substr(0, 400);

  if (c.out_to == StdoutTo::file) {
    EXPECT_EQ(run.out, plain.out);
    // Standard error holds nothing but the line, erased at the end.
    if (progress) {
      EXPECT_EQ(Screen(run.terminal), std::vector<std::string>{""});
      EXPECT_TRUE(run.terminal.ends_with("\r\033[K")) << run.terminal.substr(0, 400);
    } else {
      EXPECT_EQ(run.terminal, "");
    }
  } else {
    // One terminal for both: what stays on the screen is what the plain
    // output would have left there.
    EXPECT_EQ(Screen(run.terminal), Screen(plain.out));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , VardelOnTerminal,
    ::testing::Values(
        TerminalCase{"stdout_in_a_file", TestSignal(4096), "", StdoutTo::file},
        TerminalCase{"progress_off", TestSignal(4096), "off", StdoutTo::file},
        TerminalCase{"progress_off_same_terminal", TestSignal(4096), "off", StdoutTo::the_terminal},
        TerminalCase{"same_terminal", TestSignal(4096), "on", StdoutTo::the_terminal},
        TerminalCase{"nan_warnings_in_a_file", SignalWithWarnings(), "", StdoutTo::file},
        TerminalCase{"nan_warnings_same_terminal", SignalWithWarnings(), "",
                     StdoutTo::the_terminal}));

}  // namespace
