// Runs that are cut short or squeezed: a signal at a chosen moment (during
// the dump, the sifting, the walk, the write), a console that went away, a
// file that changes while it is read, too little memory, a second
// vardel-inspect run into the same folder. Each checks what is on disk
// afterwards: the input intact, no temporary file, the old output intact,
// the dump complete or the previous one.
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
#include "output_folder/output_folder.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::AsText;
using vardel_test::Listing;
using vardel_test::ReadText;
using vardel_test::TempDir;
using vardel_test::TestSignal;
using vardel_test::WriteFile;
namespace fs = std::filesystem;
using Names = std::set<std::string>;
using Clock = std::chrono::steady_clock;

constexpr unsigned kTimeoutSeconds = 300;  // a hang, even under the sanitizers
constexpr const char* kOldOutput = "an older file";
constexpr const char* kOldDump = "an older dump\n";

// A program started with its standard output on a pipe that the test reads
// as it goes, on one thread (OMP_NUM_THREADS=1), so that its stages last.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
        bool close_reader = false)
      : err_path_(cwd.parent_path() / (cwd.filename().string() + ".err")) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err_fd < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(err_fd, 2) < 0 ||
          ::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
      }
      ::close(fds[0]);
      ::setenv("OMP_NUM_THREADS", "1", 1);
      std::signal(SIGALRM, SIG_DFL);
      ::alarm(kTimeoutSeconds);
      vardel_test::ExecProgram(program, args);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
    // A console that went away before the program wrote anything.
    if (close_reader) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }
  ~Child() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove(err_path_, ignored);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `marker`; false at its end.
  bool WaitFor(const std::string& marker) {
    while (out_.find(marker) == std::string::npos) {
      char buffer[4096];
      const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
      if (got <= 0) return false;
      out_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Waits until `ready` holds, polling; false when the program ended first.
  template <typename Ready>
  bool Poll(Ready ready) {
    while (!ready()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        status_ = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // The wait status, once the program has ended; the rest of its output
  // is read meanwhile.
  int Wait() {
    if (out_fd_ >= 0) WaitFor("\x01never");
    if (!waited_) {
      ::waitpid(pid_, &status_, 0);
      waited_ = true;
    }
    return status_;
  }

  std::string err() const { return ReadText(err_path_); }

 private:
  fs::path err_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  bool waited_ = false;
  int status_ = 0;
};

// Whether the process has its temporary file open in `folder`: unnamed
// (O_TMPFILE, "#inode (deleted)") or, where the file system has no unnamed
// files, ".Vardel.XXXXXX", alone or in a hidden ".vardel-staging.XXXXXX":
// the dump, the output or an output folder's files being written.
bool HasTemporaryFileIn(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && (target.rfind(folder.string() + "/#", 0) == 0 ||
                target.rfind(folder.string() + "/.Vardel.", 0) == 0 ||
                target.rfind(folder.string() + "/.vardel-staging.", 0) == 0)) {
      return true;
    }
  }
  return false;
}

// Whether `folder` takes unnamed files, without which nothing can be
// taken back after SIGKILL.
bool TakesUnnamedFiles(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

enum class Moment { dump, sifting, walk, write };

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

// What a run of vardel-inspect with `num_imf` IMFs on a mono input leaves:
// the table, the IMFs, the figure and the listening page with its sounds.
Names InspectFiles(int num_imf = 8) {
  Names names{"imfs.wav",           "index.html",           "listen_input.wav", "listen_output.wav",
              "listen_residue.wav", "listen_taken_out.wav", "page.css",         "page.js",
              "report.png",         "report.svg",           "windows.csv"};
  for (int r = 1; r <= num_imf; ++r) names.insert("listen_imf" + std::to_string(r) + ".wav");
  return names;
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
