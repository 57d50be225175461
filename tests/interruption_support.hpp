// What the runs that are cut short share: a program run as a child whose
// output the test reads as it goes, and what a run leaves in its folder.
#pragma once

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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_support.hpp"
#include "output_folder/output_folder.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"

namespace vardel_test::interruption {

// What every file of cut-short runs calls, by its short name.
using vardel_test::AsText;
using vardel_test::Listing;
using vardel_test::ReadText;
using vardel_test::TempDir;
using vardel_test::TestSignal;
using vardel_test::WriteFile;
namespace fs = std::filesystem;
using Names = std::set<std::string>;
using Clock = std::chrono::steady_clock;

inline constexpr unsigned kTimeoutSeconds = 300;  // a hang, even under the sanitizers
inline constexpr const char* kOldOutput = "an older file";
inline constexpr const char* kOldDump = "an older dump\n";

// A program started with its standard output on a pipe that the test reads
// as it goes, on one thread (OMP_NUM_THREADS=1), so that its stages last.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
        bool close_reader = false)
      : err_path_(cwd.parent_path() / (cwd.filename().string() + ".err")) {
    int fds[2];
    // `go` holds the child back until the parent has closed its reader, so
    // that a child scheduled first cannot write into a console still there.
    int go[2];
    if (::pipe(fds) != 0 || ::pipe(go) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err_fd < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(err_fd, 2) < 0 ||
          ::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
      }
      ::close(fds[0]);
      ::close(go[1]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(127);
      ::close(go[0]);
      ::setenv("OMP_NUM_THREADS", "1", 1);
      std::signal(SIGALRM, SIG_DFL);
      ::alarm(kTimeoutSeconds);
      vardel_test::ExecProgram(program, args);
    }
    ::close(fds[1]);
    ::close(go[0]);
    out_fd_ = fds[0];
    // A console that went away before the program wrote anything.
    if (close_reader) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    const char byte = 1;
    if (::write(go[1], &byte, 1) != 1) std::abort();
    ::close(go[1]);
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
inline bool HasTemporaryFileIn(pid_t pid, const fs::path& folder) {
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
inline bool TakesUnnamedFiles(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

enum class Moment { dump, sifting, walk, write };

// What a run of vardel-inspect with `num_imf` IMFs on a mono input leaves:
// the table, the IMFs, the figure and the listening page with its sounds.
inline Names InspectFiles(int num_imf = 8) {
  Names names{"imfs.wav",           "index.html",           "listen_input.wav", "listen_output.wav",
              "listen_residue.wav", "listen_taken_out.wav", "page.css",         "page.js",
              "report.png",         "report.svg",           "windows.csv"};
  for (int r = 1; r <= num_imf; ++r) names.insert("listen_imf" + std::to_string(r) + ".wav");
  return names;
}

}  // namespace vardel_test::interruption
