// Scratch folders, files and a way to run the built binary as a user would.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bits.hpp"

namespace vardel_test {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vardel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Names in a folder, for "nothing else was created" checks.
inline std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct ProcessResult {
  int status = -1;  // exit status; -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, when one did (SIGALRM: timed out)
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's largest resident set, KiB
};

struct ProcessLimits {
  std::optional<rlim_t> file_size;      // RLIMIT_FSIZE, bytes; SIGXFSZ ignored
  std::optional<rlim_t> address_space;  // RLIMIT_AS, bytes
  // Wall-clock seconds after which SIGALRM ends the run (the alarm survives
  // exec), so that a hang fails the test instead of stalling the suite.
  std::optional<unsigned> timeout_seconds;
};

// In a forked child: becomes `program` with `args`, or exits with 127.
[[noreturn]] inline void ExecProgram(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// Runs `program` with `args` in `cwd`; standard output and error are caught
// in files outside `cwd`, so that they are not part of its listing.
inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const fs::path& cwd, const ProcessLimits& limits = {}) {
  static int serial = 0;
  const fs::path capture =
      cwd.parent_path() / (cwd.filename().string() + ".capture" + std::to_string(++serial));
  const fs::path out_path = capture.string() + ".out";
  const fs::path err_path = capture.string() + ".err";
  const pid_t child = ::fork();
  if (child == 0) {
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    if (limits.file_size) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*limits.file_size, *limits.file_size};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (limits.address_space) {
      const rlimit limit{*limits.address_space, *limits.address_space};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (limits.timeout_seconds) {
      std::signal(SIGALRM, SIG_DFL);
      ::alarm(*limits.timeout_seconds);
    }
    ExecProgram(program, args);
  }
  int wait_status = 0;
  rusage usage{};
  ::wait4(child, &wait_status, 0, &usage);
  ProcessResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.peak_rss_kib = usage.ru_maxrss;
  result.out = ReadText(out_path);
  result.err = ReadText(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return result;
}

inline ProcessResult RunVardelBinary(const std::vector<std::string>& args, const fs::path& cwd,
                                     const ProcessLimits& limits = {}) {
  return RunProcess(VARDEL_BINARY, args, cwd, limits);
}

// A smooth, aperiodic test signal: a few tones with a slow drift.
inline std::vector<double> TestSignal(std::size_t count, double phase = 0.0) {
  std::vector<double> signal(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i);
    signal[i] = 0.4 * std::sin(0.031 * t + phase) + 0.25 * std::sin(0.0071 * t) +
                0.15 * std::sin(0.19 * t + 2 * phase) + 0.0001 * t / static_cast<double>(count);
  }
  return signal;
}

// Each value through the C library's printf `format`, one after another.
inline std::string FormatEach(const std::vector<double>& values, const char* format) {
  std::string text;
  char number[400];  // "%lf" of the largest double takes 317 characters
  for (const double v : values) {
    std::snprintf(number, sizeof number, format, v);
    text += number;
  }
  return text;
}

// One number per line with every digit needed to read it back exactly.
inline std::string AsText(const std::vector<double>& values) {
  return FormatEach(values, "%.17g\n");
}

// The total sample count of a FLAC STREAMINFO block: 36 bits that end the
// 8 bytes at offset 18 (after "fLaC", the block header, block and frame
// sizes), big-endian.
inline void SetFlacTotalSamples(const fs::path& path, uint64_t total) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char word[8];
  file.seekg(18);
  file.read(reinterpret_cast<char*>(word), 8);
  uint64_t value = 0;
  for (const unsigned char byte : word) value = value << 8 | byte;
  value = (value & ~((uint64_t{1} << 36) - 1)) | total;
  for (int i = 7; i >= 0; --i, value >>= 8) word[i] = static_cast<unsigned char>(value & 0xff);
  file.seekp(18);
  file.write(reinterpret_cast<const char*>(word), 8);
}

}  // namespace vardel_test
