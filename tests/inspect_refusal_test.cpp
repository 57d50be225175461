// What vardel-inspect refuses: bad inputs, wrong arguments and unusable
// output folders, each in one line and leaving nothing behind; its progress
// on a terminal; and a figure that cannot be drawn under a memory limit.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "driver_support.hpp"
#include "emd_estimator/emd_estimator.hpp"
#include "inspect/figure_text.hpp"
#include "inspect/report_figure.hpp"
#include "inspect_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "signals.hpp"
#include "sound_fixture.hpp"
#include "stage/rebuild.hpp"
#include "terminal_support.hpp"
#include "vardel/vardel.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;        // NOLINT(google-build-using-namespace)
using namespace vardel_test::inspect;  // NOLINT(google-build-using-namespace)

namespace {

// ------------------------------------------------------------ refusals

struct RefusalCase {
  std::string name;
  std::string input;
  std::string num_imf;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

void PrepareInputs(const fs::path& dir) {
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  WriteFile(dir / "bad.txt", "0.5 0.25\n1,5\n");
  WriteFile(dir / "short.txt", AsText(TestSignal(2047)));
  fs::create_directory(dir / "folder");
}

// The input and num_IMF are refused as Vardel refuses them, before the
// output folder is made.
TEST_P(Refusal, IsVardelsOwnAndLeavesNothing) {
  const RefusalCase& c = GetParam();
  TempDir vardel_dir;
  PrepareInputs(vardel_dir.path());
  const ProcessResult vardel =
      RunVardelBinary({c.input, "out.wav", c.num_imf, "0.5"}, vardel_dir.path());
  ASSERT_EQ(vardel.status, 1);

  TempDir dir;
  PrepareInputs(dir.path());
  const Names before = Listing(dir.path());
  const ProcessResult run = RunInspectBinary({c.input, c.num_imf, "0.5", "report"}, dir.path());
  EXPECT_EQ(run.status, 1);
  // The same line under its own name.
  std::string vardel_err = vardel.err;
  if (vardel_err.rfind("Vardel: ", 0) == 0) vardel_err.replace(0, 8, "vardel-inspect: ");
  EXPECT_EQ(run.err, vardel_err);
  // Vardel names its files before it finds the signal too short.
  std::string vardel_out = vardel.out;
  if (vardel_out.rfind("Arquivo de entrada: ", 0) == 0) {
    for (int line = 0; line < 2; ++line) vardel_out.erase(0, vardel_out.find('\n') + 1);
  }
  EXPECT_EQ(run.out, vardel_out);
  EXPECT_EQ(Listing(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(, Refusal,
                         ::testing::Values(RefusalCase{"missing_text", "missing.txt", "6"},
                                           RefusalCase{"missing_sound", "missing.wav", "6"},
                                           RefusalCase{"text_with_a_sound_name", "in.txt.wav", "6"},
                                           RefusalCase{"folder_as_text", "folder", "6"},
                                           RefusalCase{"token_not_a_number", "bad.txt", "6"},
                                           RefusalCase{"too_short", "short.txt", "6"},
                                           RefusalCase{"negative_num_imf", "in.txt", "-1"},
                                           RefusalCase{"num_imf_beyond_32_bits", "in.txt",
                                                       "4294967300"}));

TEST(InspectArguments, NoneGiveTheUsageAndAWrongCountIsRefused) {
  TempDir dir;
  const ProcessResult usage = RunInspectBinary({}, dir.path());
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out.rfind("usage: vardel-inspect INPUT NUM_IMF HURST_THRESHOLD OUTPUT_DIR\n", 0),
            0u);
  EXPECT_EQ(usage.err, "");

  const ProcessResult three = RunInspectBinary({"in.txt", "6", "0.5"}, dir.path());
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.out, "");
  EXPECT_EQ(three.err.rfind("vardel-inspect: 4 arguments expected, 3 given\nusage: ", 0), 0u);
  EXPECT_TRUE(Listing(dir.path()).empty());
}

TEST(InspectArguments, HelpAndVersionAloneEndWellAndOtherwiseCountAsArguments) {
  TempDir dir;
  const ProcessResult none = RunInspectBinary({}, dir.path());
  const ProcessResult help = RunInspectBinary({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, none.out);
  EXPECT_EQ(help.err, "");

  const ProcessResult version = RunInspectBinary({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vardel-inspect ") + VARDEL_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  // Beside other arguments, or misspelt, they are arguments like any.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help", "6"}, std::vector<std::string>{"-help"},
        std::vector<std::string>{"--version", "6", "0.5"}}) {
    const ProcessResult run = RunInspectBinary(args, dir.path());
    EXPECT_EQ(run.status, 1) << args.front();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vardel-inspect: 4 arguments expected, ", 0), 0u) << run.err;
  }
  EXPECT_TRUE(Listing(dir.path()).empty());
}

// Every path under `root` with the bytes of each file.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    tree[name] = entry.is_regular_file() ? ReadText(entry.path()) : "(folder)";
  }
  return tree;
}

struct FolderTrap {
  std::string name;
  std::string output_dir;
  void (*prepare)(const fs::path& dir);
  std::optional<rlim_t> file_size;  // a limit that the writing of the IMFs meets
};
void PrintTo(const FolderTrap& c, std::ostream* os) { *os << c.name; }

class UnusableOutput : public ::testing::TestWithParam<FolderTrap> {};

TEST_P(UnusableOutput, IsRefusedInOneLineAndLeavesEverythingAsItWas) {
  const FolderTrap& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(RecordingLike(6000, 8000, 40)));
  c.prepare(dir.path());
  const auto before = Tree(dir.path());
  const ProcessResult run = RunInspectBinary(
      {"in.txt", "6", "0.5", c.output_dir}, dir.path(),
      {.file_size = c.file_size, .address_space = std::nullopt, .timeout_seconds = 120});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("vardel-inspect: " + c.output_dir, 0), 0u) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(Tree(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    , UnusableOutput,
    ::testing::Values(FolderTrap{"a_file", "report",
                                 [](const fs::path& dir) { WriteFile(dir / "report", "a file"); },
                                 std::nullopt},
                      FolderTrap{"below_a_file", "file/report",
                                 [](const fs::path& dir) { WriteFile(dir / "file", "a file"); },
                                 std::nullopt},
                      FolderTrap{"a_name_taken_by_a_folder", "report",
                                 [](const fs::path& dir) {
                                   fs::create_directories(dir / "report/imfs.wav");
                                   WriteFile(dir / "report/windows.csv", "an older table");
                                 },
                                 std::nullopt},
                      FolderTrap{"full_while_new", "new/report", [](const fs::path&) {}, 100000},
                      // Room for the IMFs but not for the vector figure, which PLplot
                      // writes without telling of the failure.
                      FolderTrap{"full_at_the_figure", "report", [](const fs::path&) {}, 400000},
                      FolderTrap{"full_over_an_older_run", "report",
                                 [](const fs::path& dir) {
                                   fs::create_directory(dir / "report");
                                   WriteFile(dir / "report/windows.csv", "an older table");
                                   WriteFile(dir / "report/report.png", "an older picture");
                                 },
                                 100000}));

// ------------------------------------------------------- on a terminal

TEST(InspectOnTerminal, ShowsProgressOnStandardErrorAndLeavesStandardOutputAlone) {
  const std::vector<std::string> args{"in.txt", "5", "0.5", "report"};
  TempDir plain_dir;
  WriteFile(plain_dir / "in.txt", AsText(RecordingLike(6000, 8000, 50)));
  const ProcessResult plain = RunInspectBinary(args, plain_dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.err, "");

  TempDir dir;
  WriteFile(dir / "in.txt", AsText(RecordingLike(6000, 8000, 50)));
  const vardel_test::TerminalRun run = vardel_test::RunOnTerminal(
      VARDEL_INSPECT_BINARY, args, dir.path(), vardel_test::StdoutTo::file);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, plain.out);
  EXPECT_NE(run.terminal.find("IMF 1 of 5: sifting iteration 0 of 600, "), std::string::npos);
  EXPECT_NE(run.terminal.find("writing imfs.wav"), std::string::npos);
  EXPECT_EQ(vardel_test::Screen(run.terminal), std::vector<std::string>{""});
}

// The listening page's files of one channel decomposed into `imfs` IMFs.
Names ListeningPage(int imfs) {
  Names names{"index.html",          "page.css",          "page.js",
              "listen_input.wav",    "listen_output.wav", "listen_residue.wav",
              "listen_taken_out.wav"};
  for (int i = 1; i <= imfs; ++i) names.insert("listen_imf" + std::to_string(i) + ".wav");
  return names;
}

// Under an address-space limit that the decomposition fits in but the
// drawing may not (the font and image libraries met an exhausted memory with
// SIGSEGV, SIGTRAP or their own exit), each run ends by its own status,
// never by a signal: a figure that cannot be drawn is one line and status
// 1, and the IMF file and the windows table are put in place all the same.
TEST(InspectUnderAMemoryLimit, AFigureThatCannotBeDrawnLosesNoOtherFile) {
  if (vardel_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves terabytes";
  TempDir dir;
  WriteSoundFixture(dir / "in.wav", TestSignal(16384));
  int undrawn = 0;
  for (const rlim_t mib : {40, 60, 80, 100, 140, 200}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const std::string folder = "report" + std::to_string(mib);
    const ProcessResult run = RunInspectBinary(
        {"in.wav", "6", "0.5", folder}, dir.path(),
        {.file_size = std::nullopt, .address_space = mib * 1024 * 1024, .timeout_seconds = 120});
    ASSERT_EQ(run.signal, 0) << run.err;
    if (run.status == 1 && run.err.find("memory") != std::string::npos &&
        !fs::exists(dir / folder)) {
      continue;  // refused by the memory check itself, before any folder
    }
    if (run.status == 0) {
      Names all = ListeningPage(6);
      all.insert({"imfs.wav", "report.png", "report.svg", "windows.csv"});
      EXPECT_EQ(Listing(dir / folder), all);
      continue;
    }
    ++undrawn;
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string line =
        "vardel-inspect: " + folder + "/report.png and report.svg: cannot draw the figure: ";
    const std::size_t at = run.err.find(line);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("; the other files were written\n", at), std::string::npos) << run.err;
    Names kept = ListeningPage(6);
    kept.insert({"imfs.wav", "windows.csv"});
    EXPECT_EQ(Listing(dir / folder), kept);
    const std::string written = std::string("Written:\n  ")
                                    .append(folder)
                                    .append("/windows.csv\n  ")
                                    .append(folder)
                                    .append("/imfs.wav\n");
    EXPECT_NE(run.out.find(written), std::string::npos) << run.out;
  }
  EXPECT_GT(undrawn, 0) << "no limit met the drawing";
}

}  // namespace
