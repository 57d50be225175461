// Every kind of bad input, one row each, through the built program: what it
// prints, its status, and what it leaves behind. Each run starts in a folder
// holding a good 4096-sample text input and an older out.wav that a failed
// run must leave exactly as it was, and must not outlast a time limit.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bad_input_support.hpp"
#include "driver_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "sound_fixture.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;          // NOLINT(google-build-using-namespace)
using namespace vardel_test::bad_input;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::AsText;
using vardel_test::Listing;
using vardel_test::ProcessResult;
using vardel_test::ReadText;
using vardel_test::RunProcess;
using vardel_test::TempDir;
using vardel_test::TestSignal;
using vardel_test::WriteFile;
namespace fs = std::filesystem;
using Names = std::set<std::string>;

// No shared set-up is needed, because each row makes its own folder inside the test body. The
// class gives the test and the table below a common name.
class BadInputMatrix : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputMatrix, EndsAsDocumentedAndLeavesNoPartialOutput) {
  const BadInput& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  WriteFile(dir / "out.wav", kOldOutput);
  if (c.prepare) c.prepare(dir.path());
  const Names before = Listing(dir.path());

  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(Expand(arg, dir.path()));
  const vardel_test::ProcessLimits limits{.file_size = c.file_size,
                                          .address_space = std::nullopt,
                                          .timeout_seconds = c.timeout_seconds};
  ProcessResult run;
  if (!c.shell_prefix.empty()) {
    std::vector<std::string> wrapped{"-c", c.shell_prefix + " \"$@\"", "sh", VARDEL_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    run = RunProcess("/bin/sh", wrapped, dir.path(), limits);
  } else if (c.cwd_removed) {
    fs::create_directory(dir / "gone");
    std::vector<std::string> wrapped{"-c", "rmdir \"$1\" && shift && exec \"$@\"", "sh",
                                     (dir / "gone").string(), VARDEL_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    run = RunProcess("/bin/sh", wrapped, dir / "gone", limits);
  } else {
    run = vardel_test::RunVardelBinary(args, dir.path(), limits);
  }

  ASSERT_NE(run.signal, SIGALRM) << "still running after " << c.timeout_seconds << " s";
  EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << run.err;
  EXPECT_EQ(run.status, c.status) << run.err;
  const std::string err = ProgramErr(run.err);
  if (c.out) {
    EXPECT_EQ(run.out, *c.out);
  } else {
    // NaN samples bring the spline's reports; the run still ends as usual.
    EXPECT_EQ(run.out.rfind("Arquivo de entrada: ", 0), 0u);
    EXPECT_TRUE(run.out.ends_with(kFim));
  }
  switch (c.err) {
    case Err::none:
      EXPECT_EQ(err, "");
      break;
    case Err::exact:
      EXPECT_EQ(err, c.err_text);
      break;
    case Err::one_line:
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
      EXPECT_EQ(err.rfind("Vardel: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.err_text), std::string::npos) << err;
      break;
  }

  // Nothing beside the dump appears: no temporary file is left behind.
  Names after = before;
  if (c.dump) after.insert("arquivo.dat");
  EXPECT_EQ(Listing(dir.path()), after);
  if (c.peak_mib && !vardel_test::kAddressSanitizer) {
    EXPECT_LT(run.peak_rss_kib, *c.peak_mib * 1024) << "peak resident set, KiB";
  }
  if (c.after) c.after(dir.path());
  if (c.output == Output::kept) {
    EXPECT_EQ(ReadText(dir / "out.wav"), kOldOutput);
  } else {
    std::ostringstream read_out;
    std::ostringstream read_err;
    const std::optional<SignalBuffer> written =
        ReadSignal((dir / "out.wav").string(), read_out, read_err);
    ASSERT_TRUE(written) << read_out.str() << read_err.str();
    EXPECT_EQ(written->description.frames, c.output_frames);
  }
}

// One table, its rows numbered in this order.
std::vector<BadInput> AllBadInputs() {
  std::vector<BadInput> all;
  for (auto group : {UnreadableInputs, InputsThatAreNoSignal, LyingHeaders, DumpCases, PipedText,
                     UnwritableOutputs, ImfCountsAndThresholds}) {
    std::vector<BadInput> rows = group();
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(, BadInputMatrix, ::testing::ValuesIn(AllBadInputs()));

}  // namespace
