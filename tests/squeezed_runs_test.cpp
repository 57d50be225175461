// Runs that are squeezed: a figure cut short by a full disk, a console
// that went away, a text input that changes or never ends while it is
// read, and a table beyond the memory there is.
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

// ignored, so that the write fails instead) says why.
TEST(InspectFolder, AFigureThatCannotBeWrittenInFullSaysWhy) {
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  // imfs.wav of 2 channels takes 65 KB; report.png about twice that.
  const vardel_test::ProcessResult run = vardel_test::RunProcess(
      VARDEL_INSPECT_BINARY, {"in.txt", "1", "0.5", "out"}, dir.path(),
      {.file_size = 100000, .address_space = std::nullopt, .timeout_seconds = 120});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vardel-inspect: out: cannot write report.png in full: File too large\n");
  EXPECT_EQ(Listing(dir.path()), Names{"in.txt"});
}

// "..", on the file system: beside the link's target, not beside the link.
TEST(InspectFolder, DotDotIsResolvedOnTheFileSystem) {
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  fs::create_directories(dir / "real" / "sub");
  fs::create_symlink("real/sub", dir / "lnk");
  const vardel_test::ProcessResult run = vardel_test::RunProcess(
      VARDEL_INSPECT_BINARY, {"in.txt", "6", "0.5", "lnk/../out"}, dir.path(),
      {.file_size = std::nullopt, .address_space = std::nullopt, .timeout_seconds = 120});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  lnk/../out/windows.csv\n"), std::string::npos) << run.out;
  EXPECT_EQ(Listing(dir / "real"), (Names{"out", "sub"}));
  EXPECT_EQ(Listing(dir.path()), (Names{"in.txt", "lnk", "real"}));
}

// With SIGPIPE ignored, a console that went away is a failed write: the
// run goes on, writes its files, and says so in its status.
TEST(ConsoleGone, TheRunStillWritesItsOutputAndEndsWithStatusOne) {
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  WriteFile(dir / "out.wav", kOldOutput);
  Child child(VARDEL_BINARY, {"in.txt", "out.wav", "6", "0.5"}, dir.path(), true);
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(child.err(),
            "Vardel: standard output: could not be written in full; out.wav was written\n");
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> written = ReadSignal((dir / "out.wav").string(), out, err);
  ASSERT_TRUE(written) << err.str();
  EXPECT_EQ(written->samples.size(), 4096u);
  EXPECT_EQ(ReadText(dir / "arquivo.dat"), vardel_test::FormatEach(TestSignal(4096), "%lf \n"));
}

// A text input that another program appends to while it is read is
// neither its old nor its new self: refused, with nothing written.
TEST(TextInput, ThatChangesWhileItIsReadIsRefused) {
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(1000000)));
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    std::ofstream file(dir / "in.txt", std::ios::app);
    while (!stop) {
      file << "0.5\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const vardel_test::ProcessResult run = vardel_test::RunVardelBinary(
      {"in.txt", "out.wav", "4", "0.5", "off"}, dir.path(),
      {.file_size = std::nullopt, .address_space = std::nullopt, .timeout_seconds = 120});
  stop = true;
  appender.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Vardel: in.txt: the file changed while it was read\n");
  EXPECT_EQ(Listing(dir.path()), Names{"in.txt"});
}

// A pipe that never ends is read only as far as what could be processed:
// under a 1 GiB address space, some ten million numbers.
TEST(TextInput, AnEndlessPipeIsRefusedOnceItOutgrowsTheMemory) {
  if (vardel_test::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory at start-up, so the "
                    "program cannot run under an address-space limit";
  }
  TempDir dir;
  const vardel_test::ProcessResult run = vardel_test::RunProcess(
      "/bin/sh",
      {"-c", "yes 0.5 | \"$@\"", "sh", VARDEL_BINARY, "/dev/stdin", "out.wav", "4", "0.5", "off"},
      dir.path(),
      {.file_size = std::nullopt, .address_space = uint64_t{1} << 30, .timeout_seconds = 120});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Vardel: /dev/stdin: more than ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(" GB of memory can process\n"), std::string::npos) << run.err;
  EXPECT_TRUE(Listing(dir.path()).empty());
}

// A table beyond the memory there is and beyond the scratch folder's free
// space, but not beyond what the kernel's overcommit accepts, is refused
// at once with the figures instead of growing until the kernel ends the run.
TEST(Memory, ATableBeyondTheAvailableMemoryIsRefusedAtOnce) {
  std::ifstream meminfo("/proc/meminfo");
  double available_kib = 0;
  for (std::string key; meminfo >> key;) {
    if (key == "MemAvailable:") meminfo >> available_kib;
  }
  ASSERT_GT(available_kib, 0);
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  WriteFile(dir / "out.wav", kOldOutput);
  ::unsetenv("VARDEL_SCRATCH");  // the scratch file would go beside the output
  const double free_bytes = static_cast<double>(std::filesystem::space(dir.path()).available);
  // One and a half times the memory available and the disk's free space,
  // in IMFs of 4096 doubles.
  const auto num_imf = static_cast<int64_t>((available_kib * 1024 + free_bytes) * 1.5 / (4096 * 8));
  const auto start = Clock::now();
  const vardel_test::ProcessResult run = vardel_test::RunVardelBinary(
      {"in.txt", "out.wav", std::to_string(num_imf), "0.5", "off"}, dir.path(),
      {.file_size = std::nullopt, .address_space = std::nullopt, .timeout_seconds = 120});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 1);
  const std::string expected = "Vardel: in.txt: not enough memory for " + std::to_string(num_imf) +
                               " IMFs of 4096 samples: about ";
  EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
  EXPECT_NE(run.err.find(" GB available; the table's scratch file needs about "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" GB free in . (VARDEL_SCRATCH names another folder)\n"),
            std::string::npos)
      << run.err;
  if (!vardel_test::kAddressSanitizer) {
    EXPECT_LT(run.peak_rss_kib, 64 * 1024);
  }
  EXPECT_EQ(ReadText(dir / "out.wav"), kOldOutput);
  EXPECT_EQ(Listing(dir.path()), (Names{"arquivo.dat", "in.txt", "out.wav"}));
}

}  // namespace
