// Runs cut short on a file system without unnamed files, where what is
// being written lives under a hidden name until it is put in place, and
// the staged output folder that holds it.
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

// ---- a file system without unnamed files: a FUSE mount (bindfs) refuses
// O_TMPFILE, so every temporary file has a name there, and a file unlinked
// while open only takes a hidden name until it is closed.

// A bindfs mount of a fresh folder, unmounted at the end; skipped (with the
// reason) where bindfs or FUSE cannot be had.
class FuseMount {
 public:
  FuseMount() {
    fs::create_directory(dir_ / "under");
    fs::create_directory(dir_ / "mnt");
    const vardel_test::ProcessResult mount = vardel_test::RunProcess(
        "/bin/sh",
        {"-c", "command -v bindfs >/dev/null || exit 3; exec bindfs \"$1\" \"$2\"", "sh",
         (dir_ / "under").string(), path().string()},
        dir_.path(),
        {.file_size = std::nullopt, .address_space = std::nullopt, .timeout_seconds = 30});
    if (mount.status == 3) {
      reason_ = "bindfs is not installed (Debian: apt-get install bindfs)";
    } else if (mount.status != 0) {
      reason_ = "bindfs cannot mount here (no FUSE?): " + mount.err;
    } else if (TakesUnnamedFiles(path())) {
      reason_ = "the FUSE mount takes unnamed files";
    }
    mounted_ = mount.status == 0;
  }
  ~FuseMount() {
    if (!mounted_) return;
    for (const char* tool : {"fusermount3", "fusermount"}) {
      if (vardel_test::RunProcess(
              "/bin/sh", {"-c", std::string(tool) + " -u \"$1\"", "sh", path().string()},
              dir_.path(),
              {.file_size = std::nullopt, .address_space = std::nullopt, .timeout_seconds = 30})
              .status == 0) {
        return;
      }
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  fs::path path() const { return dir_ / "mnt"; }
  // Why the tests cannot run on it; empty when they can.
  const std::string& unusable() const { return reason_; }

 private:
  TempDir dir_;
  std::string reason_;
  bool mounted_ = false;
};

struct FuseSignalCase {
  std::string name;
  std::string program;
  int signal;
};
void PrintTo(const FuseSignalCase& c, std::ostream* os) { *os << c.name; }

class WithoutUnnamedFiles : public ::testing::TestWithParam<FuseSignalCase> {};

// Each signal whose default action ends the process, sent while the
// program's files wait under a name: the run ends by it and leaves the
// folder as it was. vardel-inspect and vardel-sweep, into a folder that is
// missing, stage in the one above it.
TEST_P(WithoutUnnamedFiles, EverySignalThatEndsARunLeavesNothing) {
  const FuseSignalCase& c = GetParam();
  FuseMount mount;
  if (!mount.unusable().empty()) GTEST_SKIP() << mount.unusable();
  const fs::path dir = mount.path();
  WriteFile(dir / "in.txt", AsText(TestSignal(120000)));
  WriteFile(dir / "out.wav", kOldOutput);
  fs::create_directory(dir / "P");
  const Names before = Listing(dir);
  std::vector<std::string> args;
  if (c.program == VARDEL_BINARY) args = {"in.txt", "P/out.wav", "8", "0.5"};
  if (c.program == VARDEL_INSPECT_BINARY) args = {"in.txt", "8", "0.5", "P/a"};
  if (c.program == VARDEL_SWEEP_BINARY) {
    args = {"--num-imf", "8", "--threshold", "0.5,0.7", "in.txt", "P/a"};
  }
  Child child(c.program, args, dir);
  ASSERT_TRUE(child.Poll([&] { return HasTemporaryFileIn(child.pid(), dir / "P"); }))
      << child.err();
  ::kill(child.pid(), c.signal);
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << child.err();
  EXPECT_EQ(WTERMSIG(status), c.signal);
  Names after = before;
  if (c.program == VARDEL_BINARY) after.insert("arquivo.dat");  // complete before the sifting
  EXPECT_EQ(Listing(dir), after);
  EXPECT_EQ(Listing(dir / "P"), Names{}) << "a temporary file or folder was left";
  EXPECT_EQ(ReadText(dir / "out.wav"), kOldOutput);
}

INSTANTIATE_TEST_SUITE_P(
    , WithoutUnnamedFiles,
    ::testing::Values(FuseSignalCase{"vardel_sigquit", VARDEL_BINARY, SIGQUIT},
                      FuseSignalCase{"vardel_sigusr1", VARDEL_BINARY, SIGUSR1},
                      FuseSignalCase{"vardel_sigusr2", VARDEL_BINARY, SIGUSR2},
                      FuseSignalCase{"vardel_sigalrm", VARDEL_BINARY, SIGALRM},
                      FuseSignalCase{"vardel_sigxcpu", VARDEL_BINARY, SIGXCPU},
                      FuseSignalCase{"vardel_sigint", VARDEL_BINARY, SIGINT},
                      FuseSignalCase{"inspect_sigint", VARDEL_INSPECT_BINARY, SIGINT},
                      FuseSignalCase{"inspect_sigterm", VARDEL_INSPECT_BINARY, SIGTERM},
                      FuseSignalCase{"inspect_sighup", VARDEL_INSPECT_BINARY, SIGHUP},
                      FuseSignalCase{"inspect_sigusr1", VARDEL_INSPECT_BINARY, SIGUSR1},
                      FuseSignalCase{"sweep_sigint", VARDEL_SWEEP_BINARY, SIGINT},
                      FuseSignalCase{"sweep_sigterm", VARDEL_SWEEP_BINARY, SIGTERM},
                      FuseSignalCase{"sweep_sighup", VARDEL_SWEEP_BINARY, SIGHUP},
                      FuseSignalCase{"sweep_sigquit", VARDEL_SWEEP_BINARY, SIGQUIT}));

// A run into P/a stages in P while P/a is missing; a second run into P
// meanwhile leaves that live staging folder alone, and both finish whole.
TEST(WithoutUnnamedFilesFolders, ARunIntoTheParentLeavesALiveStagingFolderAlone) {
  FuseMount mount;
  if (!mount.unusable().empty()) GTEST_SKIP() << mount.unusable();
  const fs::path dir = mount.path();
  WriteFile(dir / "long.txt", AsText(TestSignal(120000)));
  WriteFile(dir / "short.txt", AsText(TestSignal(4096)));
  fs::create_directory(dir / "P");
  Child first(VARDEL_SWEEP_BINARY, {"--num-imf", "8", "--threshold", "0.5", "long.txt", "P/a"},
              dir);
  ASSERT_TRUE(first.Poll([&] { return HasTemporaryFileIn(first.pid(), dir / "P"); }))
      << first.err();
  const vardel_test::ProcessResult second = vardel_test::RunProcess(
      VARDEL_SWEEP_BINARY, {"--num-imf", "6", "--threshold", "0.5", "short.txt", "P"}, dir,
      {.file_size = std::nullopt,
       .address_space = std::nullopt,
       .timeout_seconds = kTimeoutSeconds});
  EXPECT_EQ(second.status, 0) << second.err;
  const int status = first.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first.err();
  // Each run's output, summary and listening page with its sounds (a text
  // input's output is played from a copy).
  const auto sweep_files = [](const std::string& key) {
    return Names{key + ".wav",
                 "summary.csv",
                 "index.html",
                 "page.js",
                 "page.css",
                 "listen_input.wav",
                 "listen_" + key + "_output.wav",
                 "listen_" + key + "_taken_out.wav"};
  };
  EXPECT_EQ(Listing(dir / "P" / "a"), sweep_files("k8_t0.5"));
  Names parent = sweep_files("k6_t0.5");
  parent.insert("a");
  EXPECT_EQ(Listing(dir / "P"), parent);
}

// What SIGKILL leaves (a staging folder in P, from a run into a missing
// P/a) goes with the next run into P/a, made meanwhile; no live run's.
TEST(WithoutUnnamedFilesFolders, WhatSigkillLeftGoesWithTheNextRunBelowIt) {
  FuseMount mount;
  if (!mount.unusable().empty()) GTEST_SKIP() << mount.unusable();
  const fs::path dir = mount.path();
  WriteFile(dir / "in.txt", AsText(TestSignal(120000)));
  WriteFile(dir / "short.txt", AsText(TestSignal(4096)));
  fs::create_directory(dir / "P");
  {
    Child killed(VARDEL_INSPECT_BINARY, {"in.txt", "8", "0.5", "P/a"}, dir);
    ASSERT_TRUE(killed.Poll([&] { return HasTemporaryFileIn(killed.pid(), dir / "P"); }))
        << killed.err();
    ::kill(killed.pid(), SIGKILL);
    killed.Wait();
  }
  ASSERT_EQ(Listing(dir / "P").size(), 1u) << "the staging folder SIGKILL leaves";
  fs::create_directory(dir / "P" / "a");
  const vardel_test::ProcessResult rerun =
      vardel_test::RunProcess(VARDEL_INSPECT_BINARY, {"short.txt", "6", "0.5", "P/a"}, dir,
                              {.file_size = std::nullopt,
                               .address_space = std::nullopt,
                               .timeout_seconds = kTimeoutSeconds});
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(Listing(dir / "P"), Names{"a"});
  EXPECT_EQ(Listing(dir / "P" / "a"), InspectFiles(6));
}

// The output folder's files, held unnamed or in a hidden folder: nothing
// shows at the target, nor beside it but that hidden folder, before the
// files are put in place together; dropped, they leave nothing.
TEST(StagedFolder, ShowsNothingUntilCommittedAndNothingWhenDropped) {
  for (const auto holding :
       {StagedFolder::Holding::hidden_folder, StagedFolder::Holding::automatic}) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(
          std::string(holding == StagedFolder::Holding::automatic ? "automatic" : "hidden folder") +
          (commit ? ", committed" : ", dropped"));
      TempDir dir;
      if (holding == StagedFolder::Holding::automatic && !TakesUnnamedFiles(dir.path())) {
        GTEST_SKIP() << dir.path() << " takes no unnamed files (O_TMPFILE)";
      }
      vardel::Result<StagedFolder> created =
          StagedFolder::Create(dir / "made" / "out", {"a.csv", "b.csv"}, holding);
      ASSERT_TRUE(created) << created.error();
      std::optional<StagedFolder> folder(std::move(created).value());
      for (const std::string name : {"a.csv", "b.csv"}) {
        std::ofstream(folder->File(name).PathToWrite()) << "the file " << name << "\n";
      }
      const Names waiting = Listing(dir.path());
      if (holding == StagedFolder::Holding::automatic) {
        EXPECT_TRUE(waiting.empty());
      } else {
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting.begin()->rfind(".vardel-staging.", 0), 0u) << *waiting.begin();
      }
      if (commit) {
        const vardel::Result<bool> committed = folder->Commit();
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_EQ(Listing(dir.path()), Names{"made"});
        EXPECT_EQ(Listing(dir / "made" / "out"), (Names{"a.csv", "b.csv"}));
        EXPECT_EQ(ReadText(dir / "made" / "out" / "b.csv"), "the file b.csv\n");
      } else {
        folder.reset();
        EXPECT_TRUE(Listing(dir.path()).empty());
      }
    }
  }
}

// A figure cut short by a full disk (here a file-size limit, with SIGXFSZ

}  // namespace
