// Running the built programs with standard error (and maybe standard
// output) on a pseudo-terminal, and what a terminal shows of the bytes it
// was sent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bits.hpp"
#include "driver_support.hpp"

namespace vardel_test {

enum class StdoutTo { file, the_terminal };

struct TerminalRun {
  int status = -1;
  std::string out;       // standard output, when it went to a file
  std::string terminal;  // everything the terminal received
};

// A terminal that passes bytes through unchanged (no "\n" to "\r\n").
inline bool OpenRawTerminal(int& master, int& slave) {
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  return true;
}

// Runs `program` in `cwd` with standard error on a fresh terminal and
// standard output on that terminal too or in a file beside `cwd`.
inline TerminalRun RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, StdoutTo out_to) {
  TerminalRun run;
  int master = -1;
  int slave = -1;
  if (!OpenRawTerminal(master, slave)) return run;
  const std::filesystem::path out_path = cwd.string() + ".terminal.out";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(master);
    const int out_fd = out_to == StdoutTo::file
                           ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                           : slave;
    if (out_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(slave, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ExecProgram(program, args);
  }
  ::close(slave);
  // Read until the last writer is gone, so that the child never blocks on
  // a full terminal.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.terminal.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: no process holds the terminal any more
    }
  }
  ::close(master);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (out_to == StdoutTo::file) {
    run.out = ReadText(out_path);
    std::filesystem::remove(out_path);
  }
  return run;
}

// The lines a terminal shows once it has received `bytes`: "\r" returns to
// the line's start, "\033[K" erases to its end, "\n" starts a new line, any
// other byte overwrites the cell under the cursor.
inline std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& line = lines.back();
    const char c = bytes[i];
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else if (bytes.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  return lines;
}

}  // namespace vardel_test
