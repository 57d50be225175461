/*
 * Draws a progress status on a terminal and takes it away again before other text appears.
 * TerminalConsole wraps the buffers of std::cout and std::cerr in two StatusClearingBufs that
 * share one StatusLine: a write first clears the status, then goes to the real buffer, and
 * standard output's text is also noted so that its unfinished line can be redrawn. ShowSifting
 * turns progress calls into Show calls. Text written straight to std::cout or std::cerr bypasses
 * the clearing, so programs must write through out() and err().
 */
#include "programs/status_line.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "vardel/programs.hpp"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Back to the line's start; and erase from the cursor to the line's end.
constexpr const char* kLineStart = "\r";
constexpr const char* kEraseToEnd = "\033[K";
// A console line longer than this is not redrawn in front of the status.
constexpr std::size_t kLongestConsoleLine = 200;

// Compares device numbers rather than descriptors, which differ even when both lead to one
// terminal.
bool SameTerminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

// Columns of the terminal, 0 when unknown.
std::size_t TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

StatusLine::StatusLine(std::streambuf* terminal, int terminal_fd, std::streambuf* console,
                       int console_fd)
    : terminal_(terminal),
      console_(console),
      terminal_fd_(terminal_fd),
      active_(::isatty(terminal_fd) == 1),
      same_terminal_(SameTerminal(terminal_fd, console_fd)) {}

// Erasing comes after the text, so that the rest of a longer earlier status goes.
void StatusLine::Write(const std::string& in_front, const std::string& text) {
  std::string bytes;
  bytes.append(kLineStart).append(in_front).append(text).append(kEraseToEnd);
  terminal_->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  terminal_->pubsync();
}

void StatusLine::Show(const std::string& text, bool now) {
  if (!active_) return;
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - last_drawn_ < kRedrawInterval) return;

  // What the console wrote must be on the screen before the status joins it.
  console_->pubsync();
  const std::string in_front = ConsoleLineInFront();
  std::string shown = text;
  if (const std::size_t columns = TerminalColumns(terminal_fd_); columns != 0) {
    // Never wrap: a wrapped line cannot be redrawn in place.
    if (in_front.size() + 1 >= columns) return;
    // One column stays free: with 80 columns and a console line of 10 characters, the status gets
    // 69.
    const std::size_t room = columns - 1 - in_front.size();
    if (shown.size() > room) shown.resize(room);
  }
  Write(in_front, shown);
  shown_ = true;
  last_drawn_ = time;
}

void StatusLine::Clear() {
  if (!shown_) return;
  shown_ = false;
  // Redraws the console's unfinished line alone, which leaves the cursor at its end, where the
  // next console text must go on.
  Write(ConsoleLineInFront(), {});
}

std::string StatusLine::ConsoleLineInFront() const {
  return same_terminal_ && console_line_.size() <= kLongestConsoleLine ? console_line_
                                                                       : std::string();
}

void StatusLine::NoteConsoleText(const char* text, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      console_line_.clear();
    } else if (console_line_.size() <= kLongestConsoleLine) {
      // Grows to 201 characters at most, one past the limit; that length tells ConsoleLineInFront
      // that the line is too long to redraw, until the next line end empties it.
      console_line_.push_back(c);
    }
  }
}

StatusClearingBuf::StatusClearingBuf(std::streambuf* target, StatusLine& status, bool console)
    : target_(target), status_(status), console_(console) {}

StatusClearingBuf::int_type StatusClearingBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  status_.Clear();
  if (console_) status_.NoteConsoleText(&ch, 1);
  return target_->sputc(ch);
}

std::streamsize StatusClearingBuf::xsputn(const char* text, std::streamsize n) {
  // Clear must come before the note: it redraws the console line as it stands, so text noted first
  // would appear twice when a status is up on the same terminal.
  status_.Clear();
  if (console_) status_.NoteConsoleText(text, n);
  return target_->sputn(text, n);
}

int StatusClearingBuf::sync() { return target_->pubsync(); }

TerminalConsole::TerminalConsole()
    : status_(std::cerr.rdbuf(), STDERR_FILENO, std::cout.rdbuf(), STDOUT_FILENO),
      out_buf_(std::cout.rdbuf(), status_, true),
      err_buf_(std::cerr.rdbuf(), status_, false),
      out_(&out_buf_),
      err_(&err_buf_) {
  err_.setf(std::ios::unitbuf);  // as std::cerr
}

TerminalConsole::~TerminalConsole() {
  out_.flush();
  status_.Clear();
}

std::ostream& TerminalConsole::out() { return status_.active() ? out_ : std::cout; }
std::ostream& TerminalConsole::err() { return status_.active() ? err_ : std::cerr; }

std::string ElapsedText(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char text[48];
  if (seconds < 60.0) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    // The fraction is cut, not rounded: 185.7 seconds give "3 min 05 s".
    const auto whole = static_cast<long long>(seconds);
    std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
  }
  return text;
}

SiftingShown ShowSifting(StatusLine& status, std::string prefix) {
  if (!status.active()) return {};
  // Shared, so that copies of the returned function see the same start. `status` is held by
  // reference and must outlive them.
  auto start =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto show = [&status, prefix = std::move(prefix), start](int32_t row, int32_t rows,
                                                           int32_t iteration) {
    const auto now = std::chrono::steady_clock::now();
    // Row 0, iteration 0 starts the clock afresh, so one function can serve several
    // decompositions.
    if (row == 0 && iteration == 0) *start = now;
    status.Show(prefix + "IMF " + std::to_string(row + 1) + " of " + std::to_string(rows) +
                ": sifting iteration " + std::to_string(iteration) + " of " +
                std::to_string(vardel::SiftingLimit()) + ", " + ElapsedText(now - *start));
  };
  return show;
}
