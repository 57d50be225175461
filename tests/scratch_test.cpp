// A table beyond the memory the process can count on goes to a scratch
// file: the same bits from the library and every program, a scratch folder
// without room or with failing writes refused in one line, and nothing left
// in the folder by a run, a refusal or a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver_support.hpp"
#include "emd_estimator/row_store.hpp"
#include "file_safety/memory.hpp"
#include "vardel/vardel.hpp"

namespace {

using vardel_test::AsText;
using vardel_test::BitsEqual;
using vardel_test::Listing;
using vardel_test::ProcessResult;
using vardel_test::ReadText;
using vardel_test::RunProcess;
using vardel_test::RunVardelBinary;
using vardel_test::TempDir;
using vardel_test::WriteFile;
namespace fs = std::filesystem;
using Names = std::set<std::string>;

// Sets an environment variable for the scope, restoring what it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<double> Noise(std::size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss;
  std::vector<double> x(count);
  for (double& v : x) v = gauss(rng);
  return x;
}

// A limit between the two forms' needs: the decomposition of `num_imf`
// rows does not fit, the one with its table on file does.
std::string SpillLimit(int32_t num_imf, std::size_t samples, bool keeps_input = true) {
  const auto n = static_cast<int32_t>(samples);
  const double spilled = vardel::detail::SpilledDecompositionBytes(n, keeps_input);
  const double whole = vardel::detail::DecompositionBytes(num_imf, n);
  EXPECT_LT(spilled, whole);
  return std::to_string(static_cast<int64_t>(0.5 * (spilled + whole)));
}

::testing::AssertionResult SameInts(std::span<const int32_t> a, std::span<const int32_t> b) {
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the integer arrays differ";
}

// Everything a decomposition gives, with its table on file and in memory,
// and every choice made on it: the same bits. The folder shows no file
// while the table is on file, nor after.
TEST(ScratchTable, TheLibraryGivesTheInMemoryBits) {
  constexpr std::size_t kSamples = 40000;
  constexpr int32_t kRows = 7;
  const std::vector<double> x = Noise(kSamples, 7);
  for (const bool keep_input : {true, false}) {
    SCOPED_TRACE(keep_input ? "keeping the input" : "the input as the residue");
    vardel::DecomposeOptions options;
    options.keep_input = keep_input;
    const vardel::Result<vardel::Decomposition> in_memory = vardel::Decompose(x, kRows, options);
    ASSERT_TRUE(in_memory.ok()) << vardel::Describe(in_memory.error());
    ASSERT_FALSE(in_memory->on_file());

    TempDir scratch;
    std::optional<vardel::Result<vardel::Decomposition>> on_file;
    {
      const ScopedEnv limit("VARDEL_MEMORY_LIMIT", SpillLimit(kRows, kSamples, keep_input));
      options.scratch_folder = scratch.path().string();
      on_file.emplace(vardel::Decompose(x, kRows, options));
    }
    ASSERT_TRUE(on_file->ok()) << vardel::Describe(on_file->error());
    const vardel::Decomposition& d = on_file->value();
    ASSERT_TRUE(d.on_file());
    EXPECT_TRUE(Listing(scratch.path()).empty());
    EXPECT_TRUE(BitsEqual(in_memory->imfs(), d.imfs()));
    EXPECT_TRUE(BitsEqual(in_memory->residue(), d.residue()));
    EXPECT_TRUE(BitsEqual(in_memory->input(), d.input()));
    EXPECT_TRUE(SameInts(in_memory->iterations(), d.iterations()));

    for (const int32_t num_imf : {kRows, 5}) {
      if (!keep_input && num_imf < kRows) continue;  // needs the input
      SCOPED_TRACE("num_IMF " + std::to_string(num_imf));
      for (const bool stop_at_hit : {false, true}) {
        vardel::ChooseOptions choose;
        choose.stop_at_hit = stop_at_hit;
        const vardel::Result<vardel::Choice> a = vardel::Choose(*in_memory, 0.6, num_imf, choose);
        const vardel::Result<vardel::Choice> b = vardel::Choose(d, 0.6, num_imf, choose);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_TRUE(BitsEqual(a->output, b->output));
        EXPECT_TRUE(BitsEqual(a->exponents, b->exponents));
        EXPECT_TRUE(SameInts(a->cut_imf, b->cut_imf));
        const vardel::Result<std::vector<double>> rebuilt = vardel::Rebuild(d, b->cut_imf, num_imf);
        ASSERT_TRUE(rebuilt.ok());
        EXPECT_TRUE(BitsEqual(a->output, *rebuilt));
      }
      const vardel::Result<std::vector<double>> ea = vardel::WindowExponents(*in_memory, num_imf);
      const vardel::Result<std::vector<double>> eb = vardel::WindowExponents(d, num_imf);
      ASSERT_TRUE(ea.ok() && eb.ok());
      EXPECT_TRUE(BitsEqual(*ea, *eb));
    }
    EXPECT_TRUE(BitsEqual(std::vector<double>{*vardel::HurstEmd(*in_memory, 1, kRows)},
                          std::vector<double>{*vardel::HurstEmd(d, 1, kRows)}));
  }
}

// The memory rule: a table goes to a file only when the decomposition with
// it does not fit, and a decomposition is refused only when even the one
// without it does not.
TEST(ScratchTable, TheTableGoesToAFileOnlyWhenItMust) {
  using vardel::detail::PlaceTable;
  using vardel::detail::TablePlace;
  constexpr int32_t n = 100000;
  const double whole = vardel::detail::DecompositionBytes(8, n);
  const double spilled = vardel::detail::SpilledDecompositionBytes(n, false);
  EXPECT_EQ(spilled, 44.5 * n);
  EXPECT_EQ(vardel::detail::SpilledDecompositionBytes(n, true), 52.5 * n);
  EXPECT_EQ(PlaceTable(8, n, std::nullopt, false), TablePlace::memory);
  EXPECT_EQ(PlaceTable(8, n, whole, false), TablePlace::memory);
  EXPECT_EQ(PlaceTable(8, n, whole - 1, false), TablePlace::file);
  EXPECT_EQ(PlaceTable(8, n, spilled, false), TablePlace::file);
  EXPECT_EQ(PlaceTable(8, n, spilled - 1, false), TablePlace::nowhere);
  EXPECT_EQ(PlaceTable(8, n, spilled, true), TablePlace::nowhere);
  EXPECT_TRUE(vardel::detail::DecompositionFits(8, n, spilled).ok());
  EXPECT_FALSE(vardel::detail::DecompositionFits(8, n, spilled - 1).ok());
  const vardel::Result<bool> short_of_memory = vardel::detail::DecompositionFits(8, n, 1e6);
  ASSERT_FALSE(short_of_memory);
  EXPECT_EQ(short_of_memory.error().kind, vardel::ErrorKind::out_of_memory);
  EXPECT_EQ(vardel::Describe(short_of_memory.error()),
            "not enough memory for 8 IMFs of 100000 samples: about 4.5 MB needed, 1.0 MB "
            "available");
  // When not one table fits in memory, as many decompositions side by side
  // as fit with their tables on file.
  EXPECT_EQ(vardel::detail::ChannelsThatFit(8, n, 8, 2.5 * whole), 2);
  EXPECT_EQ(vardel::detail::ChannelsThatFit(8, n, 8, 2.2 * spilled), 2);
}

// The figures the measure reads, from the files' own texts.
TEST(Memory, FiguresAreReadFromMeminfoAndTheCgroupFiles) {
  using vardel::detail::CgroupRoomBytes;
  using vardel::detail::DecompositionFits;
  using vardel::detail::MemAvailableBytes;
  EXPECT_EQ(MemAvailableBytes("MemTotal:       24000000 kB\nMemFree:  100 kB\n"
                              "MemAvailable:   23863300 kB\nBuffers: 5 kB\n"),
            23863300.0 * 1024);
  EXPECT_EQ(MemAvailableBytes("MemTotal: 1 kB\n"), std::nullopt);
  struct Cgroup {
    const char* limit;
    const char* stat;
    std::optional<double> room;
  };
  for (const Cgroup& c : {
           Cgroup{"max\n", "anon 5000\n", std::nullopt},                          // v2, no limit
           Cgroup{"2000000000\n", "anon 500000000\nfile 9\n", 1.5e9},             // v2
           Cgroup{"9223372036854771712\n", "total_rss 100\n", std::nullopt},      // v1, no limit
           Cgroup{"1000000000\n", "cache 7\nrss 1\ntotal_rss 400000000\n", 6e8},  // v1
           Cgroup{"100\n", "anon 5000\n", 0.0},  // already beyond its limit
       }) {
    EXPECT_EQ(CgroupRoomBytes(c.limit, c.stat), c.room) << c.limit << c.stat;
  }
  // The refusal's reason, or "fits".
  const auto reason = [](int32_t num_imf, int32_t samples, double available) {
    const vardel::Result<bool> fits = DecompositionFits(num_imf, samples, available);
    return fits ? std::string("fits") : vardel::Describe(fits.error());
  };
  EXPECT_TRUE(DecompositionFits(8, 1000000, 1e9).ok());
  EXPECT_TRUE(DecompositionFits(8, 1000000, std::nullopt).ok());
  // 10.6 GB of table beyond 8 GB go to a scratch file; 44.5 bytes a
  // sample stay in memory.
  EXPECT_TRUE(DecompositionFits(1000, 1323000, 8e9).ok());
  EXPECT_EQ(reason(1000, 1323000, 5e7),
            "not enough memory for 1000 IMFs of 1323000 samples: about 58.9 MB needed, 50.0 MB "
            "available");
  EXPECT_EQ(reason(8, 1000000, 4e7),
            "not enough memory for 8 IMFs of 1000000 samples: about 44.5 MB needed, 40.0 MB "
            "available");
}

// The scratch folder: VARDEL_SCRATCH first, then the program's, then the
// system's temporary folder; a program's is its output's folder.
TEST(ScratchTable, TheFolderIsChosenInOrder) {
  using vardel::detail::ScratchFolder;
  using vardel::detail::ScratchFolderOf;
  {
    const ScopedEnv chosen("VARDEL_SCRATCH", "/chosen");
    EXPECT_EQ(ScratchFolder("/output"), "/chosen");
  }
  const ScopedEnv unset("VARDEL_SCRATCH", "");
  EXPECT_EQ(ScratchFolder("/output"), "/output");
  {
    const ScopedEnv tmp("TMPDIR", "/somewhere");
    EXPECT_EQ(ScratchFolder(""), "/somewhere");
  }
  {
    const ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(ScratchFolder(""), "/tmp");
  }
  EXPECT_EQ(ScratchFolderOf("out.wav"), ".");
  EXPECT_EQ(ScratchFolderOf("a/b/out.wav"), "a/b");
  EXPECT_EQ(ScratchFolderOf("a/report/"), "a");
  EXPECT_EQ(ScratchFolderOf("/out.wav"), "/");
}

constexpr std::size_t kRunSamples = 60000;

// A text input of noise, the programs' spill limit for 8 IMFs of it.
std::string RunLimit() { return SpillLimit(8, kRunSamples, false); }

std::vector<double> SamplesOf(const fs::path& path) {
  vardel::Result<vardel::Signal> signal = vardel::ReadSignal(path.string());
  EXPECT_TRUE(signal.ok()) << path;
  return signal.ok() ? signal->samples : std::vector<double>{};
}

struct ProgramCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  std::vector<std::string> outputs;  // sound files compared sample by sample
  std::vector<std::string> texts;    // files compared byte for byte
  Names refused;                     // what a refused run leaves beside its input
};

// Each program, run with the table in memory and on file: the same output
// samples, the same texts, the same console; nothing in the scratch folder.
// A scratch folder that does not exist shows that the table did go there.
TEST(ScratchTable, EveryProgramWritesTheInMemoryBits) {
  const std::vector<ProgramCase> cases = {
      {"Vardel",
       VARDEL_BINARY,
       {"in.txt", "out.wav", "8", "0.6"},
       {"out.wav"},
       {"arquivo.dat"},
       {"arquivo.dat", "in.txt"}},
      {"vardel-inspect",
       VARDEL_INSPECT_BINARY,
       {"in.txt", "8", "0.6", "report"},
       {"report/imfs.wav"},
       {"report/windows.csv"},
       {"in.txt"}},
      {"vardel-sweep",
       VARDEL_SWEEP_BINARY,
       {"--num-imf", "8,6", "--threshold", "0.6", "in.txt", "grid"},
       {"grid/k8_t0.6.wav", "grid/k6_t0.6.wav"},
       {},
       {"in.txt"}},
  };
  const std::string input = AsText(Noise(kRunSamples, 3));
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir memory;
    TempDir file;
    TempDir scratch;
    WriteFile(memory / "in.txt", input);
    WriteFile(file / "in.txt", input);
    const vardel_test::ProcessLimits limits{
        .file_size = std::nullopt, .address_space = std::nullopt, .timeout_seconds = 120};
    const ProcessResult a = RunProcess(c.program, c.args, memory.path(), limits);
    ProcessResult b;
    ProcessResult missing;
    {
      const ScopedEnv limit("VARDEL_MEMORY_LIMIT", RunLimit());
      const ScopedEnv folder("VARDEL_SCRATCH", scratch.path().string());
      b = RunProcess(c.program, c.args, file.path(), limits);
      const ScopedEnv nowhere("VARDEL_SCRATCH", (scratch / "none").string());
      TempDir elsewhere;
      WriteFile(elsewhere / "in.txt", input);
      missing = RunProcess(c.program, c.args, elsewhere.path(), limits);
      EXPECT_EQ(Listing(elsewhere.path()), c.refused);
    }
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    for (const std::string& name : c.outputs) {
      EXPECT_TRUE(BitsEqual(SamplesOf(memory / name), SamplesOf(file / name))) << name;
    }
    for (const std::string& name : c.texts) {
      EXPECT_EQ(ReadText(memory / name), ReadText(file / name)) << name;
    }
    EXPECT_TRUE(Listing(scratch.path()).empty());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("in.txt: not enough memory for 8 IMFs of 60000 samples: about "),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("; the table's scratch file in " + (scratch / "none").string() +
                               " failed: No such file or directory\n"),
              std::string::npos)
        << missing.err;
  }
}

// Writes that fail part way (the file-size limit stands in for a disk that
// fills during the run): one line with the folder and the cause, the old
// output kept, nothing new left anywhere.
TEST(ScratchTable, AWriteThatFailsIsRefusedAndLeavesNothing) {
  TempDir dir;
  TempDir scratch;
  WriteFile(dir / "in.txt", AsText(Noise(kRunSamples, 5)));
  WriteFile(dir / "out.wav", "old");
  const ScopedEnv limit("VARDEL_MEMORY_LIMIT", RunLimit());
  const ScopedEnv folder("VARDEL_SCRATCH", scratch.path().string());
  // Room for the dump and the output, not for the eight rows.
  const ProcessResult run = RunVardelBinary(
      {"in.txt", "out.wav", "8", "0.6", "off"}, dir.path(),
      {.file_size = 2 * kRunSamples * 8, .address_space = std::nullopt, .timeout_seconds = 120});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err.rfind("Vardel: in.txt: not enough memory for 8 IMFs of 60000 samples: about ", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find("; the table's scratch file in " + scratch.path().string() +
                         " failed: File too large\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadText(dir / "out.wav"), "old");
  EXPECT_EQ(Listing(dir.path()), (Names{"arquivo.dat", "in.txt", "out.wav"}));
  EXPECT_TRUE(Listing(scratch.path()).empty());
}

// A scratch folder on a file system too small for the table: refused
// before the decomposition with both figures. Needs a small tmpfs, which
// only a process allowed to mount can make.
TEST(ScratchTable, AFolderWithoutRoomIsRefusedWithBothFigures) {
  TempDir dir;
  TempDir small;
  if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // Unmounted whatever happens below, before the folder is removed.
  const std::unique_ptr<const TempDir, void (*)(const TempDir*)> mounted(
      &small, [](const TempDir* folder) { ::umount(folder->path().c_str()); });
  WriteFile(dir / "in.txt", AsText(Noise(kRunSamples, 5)));
  ProcessResult run;
  {
    const ScopedEnv limit("VARDEL_MEMORY_LIMIT", RunLimit());
    const ScopedEnv folder("VARDEL_SCRATCH", small.path().string());
    run = RunVardelBinary({"in.txt", "out.wav", "8", "0.6", "off"}, dir.path());
  }
  EXPECT_TRUE(Listing(small.path()).empty());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err.rfind("Vardel: in.txt: not enough memory for 8 IMFs of 60000 samples: about ", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find("; the table's scratch file needs about 3.8 MB, 1.0 MB free in " +
                         small.path().string() + " (VARDEL_SCRATCH names another folder)\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Listing(dir.path()), (Names{"arquivo.dat", "in.txt"}));
}

// Whether process `pid` has a file of `folder` open (an unnamed one shows
// as "FOLDER/#INODE (deleted)") with at least `bytes` in it.
bool HasFileIn(pid_t pid, const fs::path& folder, std::uintmax_t bytes) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(fd.path(), error);
    if (error || target.string().rfind(folder.string() + "/", 0) != 0) continue;
    const std::uintmax_t size = fs::file_size(fd.path(), error);
    if (!error && size >= bytes) return true;
  }
  return false;
}

// A signal once a row is in the file: nothing left in the scratch
// folder or beside the input, whichever signal it is. A quarter million
// samples of noise: the first row is on file 0.4 s into the run and the run
// goes on for a second after it (a program without the sanitizers), so the
// signal lands within it.
TEST(ScratchTable, ASignalDuringTheSpillLeavesNothing) {
  constexpr std::size_t kLong = 1 << 18;
  const std::string input = AsText(Noise(kLong, 9));
  for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    TempDir scratch;
    WriteFile(dir / "in.txt", input);
    const ScopedEnv limit("VARDEL_MEMORY_LIMIT", SpillLimit(10, kLong, false));
    const ScopedEnv folder("VARDEL_SCRATCH", scratch.path().string());
    const pid_t child = ::fork();
    if (child == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      vardel_test::ExecProgram(VARDEL_BINARY, {"in.txt", "out.wav", "10", "0.6", "off"});
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool spilling = false;
    while (!spilling && std::chrono::steady_clock::now() < give_up) {
      spilling = HasFileIn(child, scratch.path(), kLong * sizeof(double));  // a row written
      if (!spilling) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(spilling);
    EXPECT_TRUE(Listing(scratch.path()).empty());
    ::kill(child, signal);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
    EXPECT_TRUE(Listing(scratch.path()).empty());
    EXPECT_EQ(Listing(dir.path()), (Names{"arquivo.dat", "in.txt"}));
  }
}

}  // namespace
