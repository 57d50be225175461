// The rows of the bad-input table and what they are built from: the files
// the runs are given, the texts they must print, and the row itself.
#pragma once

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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "sound_fixture.hpp"

namespace vardel_test::bad_input {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

inline constexpr const char* kOldOutput = "an older file";
inline const std::string kFim = "### FIM ###\n";  // the closing line with the progress text off
// Far beyond any legitimate run of these inputs, even under the sanitizers.
inline constexpr unsigned kTimeoutSeconds = 120;

inline std::string Announcement(const std::string& in, const std::string& out) {
  return "Arquivo de entrada: " + in + "\nArquivo de saida: " + out + "\n";
}
inline std::string CannotOpen(const std::string& in) {
  return "Not able to open input file " + in + ".\n";
}

// A 16-bit WAV of `frames` frames of the test signal.
inline void WriteWav(const fs::path& path, int64_t frames) {
  vardel_test::WriteSoundFixture(path, TestSignal(static_cast<std::size_t>(frames)),
                                 {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16});
}

// Overwrites bytes of a file in place.
inline void Patch(const fs::path& path, std::streamoff at, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A canonical 16-bit mono WAV: 44 bytes of header, then 2 bytes a frame.
inline constexpr int64_t kWavHeader = 44;

inline std::vector<double> WithNan() {
  std::vector<double> samples = TestSignal(4096);
  samples[100] = std::numeric_limits<double>::quiet_NaN();
  samples[3000] = -std::numeric_limits<double>::quiet_NaN();
  return samples;
}

inline std::vector<double> WithNanAndInfinities() {
  std::vector<double> samples = WithNan();
  samples[2000] = std::numeric_limits<double>::infinity();
  samples[3001] = -std::numeric_limits<double>::infinity();
  return samples;
}

// A 16-bit FLAC of 4096 samples at 8000 Hz (about 8 KB) whose STREAMINFO
// announces `total` samples; 0 means "unknown".
inline void WriteLyingFlac(const fs::path& path, uint64_t total) {
  vardel_test::WriteSoundFixture(path, TestSignal(4096),
                                 {.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16});
  vardel_test::SetFlacTotalSamples(path, total);
}

// The test signal with `large` at sample 1500 (and, when given, `also` at
// sample 2500), or the whole signal times `scale`.
inline std::vector<double> WithLarge(double large, std::optional<double> also = std::nullopt) {
  std::vector<double> samples = TestSignal(4096);
  samples[1500] = large;
  if (also) samples[2500] = *also;
  return samples;
}
inline std::vector<double> Scaled(double scale) {
  std::vector<double> samples = TestSignal(4096);
  for (double& x : samples) x *= scale;
  return samples;
}

// Checks that every sample of out.wav is finite, naming the first that is not.
inline void OutputFinite(const fs::path& dir) {
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> written = ReadSignal((dir / "out.wav").string(), out, err);
  ASSERT_TRUE(written) << err.str();
  const auto bad = std::find_if(written->samples.begin(), written->samples.end(),
                                [](double x) { return !std::isfinite(x); });
  EXPECT_EQ(bad, written->samples.end())
      << "sample " << bad - written->samples.begin() << " is " << *bad;
}

// Checks that the file `name` in `dir` still holds `bytes`.
inline std::function<void(const fs::path&)> Holds(const std::string& name,
                                                  const std::string& bytes) {
  return [name, bytes](const fs::path& dir) { EXPECT_EQ(ReadText(dir / name), bytes) << name; };
}

// The dump of the good input: one "%lf \n" line per sample.
inline std::string GoodDump() { return vardel_test::FormatEach(TestSignal(4096), "%lf \n"); }

// Under AddressSanitizer (with allocator_may_return_null=1) an allocation
// beyond its largest is answered with a null and a warning line of its own
// on standard error; that line is the sanitizer's, not the program's.
inline std::string ProgramErr(const std::string& err) {
  if (!vardel_test::kAddressSanitizer) return err;
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const bool warning =
        line.rfind("==", 0) == 0 &&
        line.find("==WARNING: AddressSanitizer failed to allocate ") != std::string::npos;
    if (!warning) kept += line + "\n";
  }
  return kept;
}

enum class Err { none, one_line, exact };
enum class Output { kept, replaced };

// One row each, with designated initialisers; what a row leaves out is the
// usual: nothing more to lay out, status 0, no standard error, no dump, the
// old out.wav kept.
struct BadInput {
  std::string name = "";
  std::function<void(const fs::path& dir)> prepare = nullptr;  // extra files in the run's folder
  std::vector<std::string> args = {};  // "{dir}" stands for the folder's absolute path
  int status = 0;
  std::optional<std::string> out = std::nullopt;  // exact standard output, when fixed
  Err err = Err::none;
  std::string err_text = "";  // Err::exact: all of it; Err::one_line: a part it must hold
  bool dump = false;          // arquivo.dat written
  Output output = Output::kept;
  int64_t output_frames = 0;  // Output::replaced: frames the new out.wav holds
  // The run's working directory is removed before the program starts, so
  // that nothing, root included, can create a file in it.
  bool cwd_removed = false;
  // More to check in the folder afterwards (the input intact, the old dump
  // kept, a link replaced).
  std::function<void(const fs::path& dir)> after = nullptr;
  std::optional<rlim_t> file_size = std::nullopt;  // RLIMIT_FSIZE, bytes
  // The program's largest resident set, MiB, where memory is the point
  // (not checked under AddressSanitizer, whose shadow memory counts too).
  std::optional<long> peak_mib = std::nullopt;
  // A shell's words in front of the program: "cat in.txt |" feeds it a pipe.
  std::string shell_prefix = "";
  // Where a hang is the fault, a bound of its own.
  unsigned timeout_seconds = kTimeoutSeconds;
};
inline void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

inline std::string Expand(std::string arg, const fs::path& dir) {
  const std::string key = "{dir}";
  for (std::size_t at; (at = arg.find(key)) != std::string::npos;) {
    arg.replace(at, key.size(), dir.string());
  }
  return arg;
}

// The table, in order, group by group.
std::vector<BadInput> UnreadableInputs();
std::vector<BadInput> InputsThatAreNoSignal();
std::vector<BadInput> LyingHeaders();
std::vector<BadInput> DumpCases();
std::vector<BadInput> PipedText();
std::vector<BadInput> UnwritableOutputs();
std::vector<BadInput> ImfCountsAndThresholds();

}  // namespace vardel_test::bad_input
