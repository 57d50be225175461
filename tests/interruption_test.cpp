// Runs cut short by a signal at a chosen moment (during the dump, the
// sifting, the walk, the write), and a second run into the same folder as
// the first. Each checks what is on disk afterwards: the input intact, no
// temporary file, the old output intact, the dump complete or the previous
// one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_support.hpp"
#include "interruption_support.hpp"
#include "output_folder/output_folder.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;             // NOLINT(google-build-using-namespace)
using namespace vardel_test::interruption;  // NOLINT(google-build-using-namespace)

namespace {

struct SignalCase {
  std::string name;
  int signal;
  Moment moment;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class VardelSignalled : public ::testing::TestWithParam<SignalCase> {};

// The run ends by the signal (or, sent at the walk or the write, may have
// finished first) and leaves the folder as it was, but for a dump that is
// either the previous one or complete, or a complete output.
TEST_P(VardelSignalled, LeavesNothingBehind) {
  const SignalCase& c = GetParam();
  TempDir dir;
  if (c.signal == SIGKILL && !TakesUnnamedFiles(dir.path())) {
    GTEST_SKIP() << dir.path() << " takes no unnamed files (O_TMPFILE)";
  }
  // Long enough that the dump takes a while; short enough that the run
  // reaches its end in a few seconds.
  const std::vector<double> input = TestSignal(c.moment == Moment::dump ? 2000000 : 120000);
  WriteFile(dir / "in.txt", AsText(input));
  WriteFile(dir / "out.wav", kOldOutput);
  WriteFile(dir / "arquivo.dat", kOldDump);
  const Names before = Listing(dir.path());

  Child child(VARDEL_BINARY, {"in.txt", "out.wav", "8", "0.5"}, dir.path());
  bool reached = false;
  switch (c.moment) {
    case Moment::dump:
      reached = child.Poll([&] { return HasTemporaryFileIn(child.pid(), dir.path()); });
      break;
    case Moment::sifting:
      reached = child.WaitFor("Calculando IMFs... ");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      break;
    case Moment::walk:
      reached = child.WaitFor("Estimando valores de H");
      break;
    case Moment::write:
      reached = child.WaitFor("Valor medio da primeira IMF extraida: ");
      break;
  }
  ASSERT_TRUE(reached) << child.err();
  ::kill(child.pid(), c.signal);
  const int status = child.Wait();

  // Sent late, the signal may find the output in place, or the run ended.
  const bool may_finish = c.moment == Moment::walk || c.moment == Moment::write;
  if (WIFEXITED(status) && may_finish) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.err();
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << child.err();
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
  if (!may_finish || ReadText(dir / "out.wav") == kOldOutput) {
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadText(dir / "out.wav"), kOldOutput);
  } else {
    std::ostringstream out;
    std::ostringstream err;
    const std::optional<SignalBuffer> written = ReadSignal((dir / "out.wav").string(), out, err);
    ASSERT_TRUE(written) << err.str();
    EXPECT_EQ(written->samples.size(), input.size());
  }
  EXPECT_EQ(Listing(dir.path()), before) << "a temporary file was left";
  const std::string dump = ReadText(dir / "arquivo.dat");
  if (dump != kOldDump) {
    EXPECT_EQ(dump, vardel_test::FormatEach(input, "%lf \n")) << "the dump is neither run's";
  }
  if (c.moment != Moment::dump) {
    EXPECT_NE(dump, kOldDump);
  }
  EXPECT_EQ(ReadText(dir / "in.txt"), AsText(input));
}

INSTANTIATE_TEST_SUITE_P(
    , VardelSignalled,
    ::testing::Values(SignalCase{"sigint_in_the_dump", SIGINT, Moment::dump},
                      SignalCase{"sigkill_in_the_dump", SIGKILL, Moment::dump},
                      SignalCase{"sigterm_in_the_sifting", SIGTERM, Moment::sifting},
                      SignalCase{"sigkill_in_the_sifting", SIGKILL, Moment::sifting},
                      SignalCase{"sighup_in_the_walk", SIGHUP, Moment::walk},
                      SignalCase{"sigint_at_the_write", SIGINT, Moment::write}));

// Two runs side by side in one working directory: the dump is one run's
// whole dump, never a mix of both.
TEST(Dump, TwoRunsInOneFolderLeaveOneWholeDump) {
  TempDir dir;
  const std::vector<double> a = TestSignal(300000);
  const std::vector<double> b = TestSignal(300000, 1.0);
  WriteFile(dir / "a.txt", AsText(a));
  WriteFile(dir / "b.txt", AsText(b));
  Child first(VARDEL_BINARY, {"a.txt", "a.wav", "4", "0.5", "off"}, dir.path());
  Child second(VARDEL_BINARY, {"b.txt", "b.wav", "4", "0.5", "off"}, dir.path());
  const int first_status = first.Wait();
  const int second_status = second.Wait();
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first.err();
  EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0) << second.err();
  const std::string dump = ReadText(dir / "arquivo.dat");
  EXPECT_TRUE(dump == vardel_test::FormatEach(a, "%lf \n") ||
              dump == vardel_test::FormatEach(b, "%lf \n"))
      << "a dump of " << dump.size() << " bytes that is neither run's";
  EXPECT_EQ(Listing(dir.path()), (Names{"a.txt", "a.wav", "arquivo.dat", "b.txt", "b.wav"}));
}

// vardel-inspect stopped while it sifts, SIGKILL included: the folder it
// was to make is not there, and an existing folder keeps the files of an
// earlier run and gains nothing.
TEST(InspectSignalled, LeavesTheOutputFolderAsItWas) {
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(120000)));
  fs::create_directory(dir / "old");
  WriteFile(dir / "old" / "windows.csv", "an earlier run's table\n");
  const Names before = Listing(dir.path());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    if (signal == SIGKILL && !TakesUnnamedFiles(dir.path())) {
      GTEST_SKIP() << dir.path() << " takes no unnamed files (O_TMPFILE)";
    }
    // A missing folder's files wait in the nearest folder that exists.
    for (const auto& where :
         {std::pair{"made/deeper", dir.path()}, std::pair{"old", dir / "old"}}) {
      const std::string target = where.first;
      const fs::path waiting_in = where.second;
      SCOPED_TRACE(std::to_string(signal) + " " + target);
      Child child(VARDEL_INSPECT_BINARY, {"in.txt", "8", "0.5", target}, dir.path());
      ASSERT_TRUE(child.Poll([&] { return HasTemporaryFileIn(child.pid(), waiting_in); }))
          << child.err();
      ::kill(child.pid(), signal);
      const int status = child.Wait();
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << child.err();
      EXPECT_EQ(WTERMSIG(status), signal);
      EXPECT_EQ(Listing(dir.path()), before);
      EXPECT_EQ(Listing(dir / "old"), Names{"windows.csv"});
      EXPECT_EQ(ReadText(dir / "old" / "windows.csv"), "an earlier run's table\n");
    }
  }
}

// One run into an existing folder at a time: the second is refused at
// once, and the first one's files are its own.
TEST(InspectFolder, ASecondRunIntoItIsRefusedWhileTheFirstLasts) {
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(120000)));
  WriteFile(dir / "small.txt", AsText(TestSignal(4096)));
  fs::create_directory(dir / "out");
  Child first(VARDEL_INSPECT_BINARY, {"in.txt", "8", "0.5", "out"}, dir.path());
  // Once its files wait in the folder, the first run holds the lock.
  ASSERT_TRUE(first.Poll([&] { return HasTemporaryFileIn(first.pid(), dir / "out"); }))
      << first.err();
  const vardel_test::ProcessResult second =
      vardel_test::RunProcess(VARDEL_INSPECT_BINARY, {"small.txt", "8", "0.5", "out"}, dir.path(),
                              {.file_size = std::nullopt,
                               .address_space = std::nullopt,
                               .timeout_seconds = kTimeoutSeconds});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "vardel-inspect: out: another run is writing into this folder\n");
  const int status = first.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first.err();
  EXPECT_EQ(Listing(dir / "out"), InspectFiles());
  // The first run's table: a header and 116 windows.
  const std::string table = ReadText(dir / "out" / "windows.csv");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 117);
}

// Two runs into one folder that neither found: both finish, and the folder
// holds one run's files, all of them, never a mix.
TEST(InspectFolder, TwoRunsThatBothMakeItLeaveOneRunsFiles) {
  TempDir dir;
  WriteFile(dir / "long.txt", AsText(TestSignal(120000)));
  WriteFile(dir / "short.txt", AsText(TestSignal(8192, 1.0)));
  Child first(VARDEL_INSPECT_BINARY, {"long.txt", "8", "0.5", "new/out"}, dir.path());
  Child second(VARDEL_INSPECT_BINARY, {"short.txt", "8", "0.5", "new/out"}, dir.path());
  for (Child* child : {&first, &second}) {
    const int status = child->Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child->err();
  }
  EXPECT_EQ(Listing(dir / "new" / "out"), InspectFiles());
  const std::string table = ReadText(dir / "new" / "out" / "windows.csv");
  const auto windows = std::count(table.begin(), table.end(), '\n') - 1;
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> imfs =
      ReadSignal((dir / "new" / "out" / "imfs.wav").string(), out, err);
  ASSERT_TRUE(imfs) << err.str();
  const std::size_t frames = imfs->samples.size() / 9;
  EXPECT_TRUE((frames == 120000 && windows == 116) || (frames == 8192 && windows == 7))
      << frames << " frames of IMFs beside " << windows << " windows";
  EXPECT_EQ(Listing(dir.path()), (Names{"long.txt", "new", "short.txt"}));
}

}  // namespace
