// A live progress line on a terminal's standard error, kept apart from the
// console text on standard output: drawn only when standard error is a
// terminal, redrawn in place at most ten times a second, and erased before
// any other text reaches either stream. Standard output gets not one byte
// more or less than without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

class StatusLine {
 public:
  // Draws on `terminal` (descriptor `terminal_fd`) when that is a terminal;
  // `console` (descriptor `console_fd`) is flushed before each drawing, and
  // when both are the same terminal the console's unfinished line is kept
  // in front of the status.
  StatusLine(std::streambuf* terminal, int terminal_fd, std::streambuf* console, int console_fd);

  bool active() const { return active_; }

  // Draws `text` in place of the last status. Unless `now`, nothing is
  // drawn within 100 ms of the last drawing.
  void Show(const std::string& text, bool now = false);
  // Erases the status if it is shown.
  void Clear();
  // Text that reached the console, for its unfinished line.
  void NoteConsoleText(const char* text, std::streamsize n);

 private:
  // Back to the line's start, `in_front` and `text`, then erases the rest.
  void Write(const std::string& in_front, const std::string& text);
  // The console's unfinished line when it shares the terminal, else "".
  std::string ConsoleLineInFront() const;

  std::streambuf* terminal_;
  std::streambuf* console_;
  int terminal_fd_;
  bool active_ = false;
  bool same_terminal_ = false;
  bool shown_ = false;
  std::string console_line_;  // console text since its last line end
  std::chrono::steady_clock::time_point last_drawn_{};
};

// A stream buffer that hands every byte to `target` unchanged, erasing the
// status first; with `console`, it also tells the status what was written.
class StatusClearingBuf : public std::streambuf {
 public:
  StatusClearingBuf(std::streambuf* target, StatusLine& status, bool console);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* target_;
  StatusLine& status_;
  bool console_;
};

// Standard output and standard error with a status line on standard error
// when it is a terminal; otherwise std::cout and std::cerr themselves.
class TerminalConsole {
 public:
  TerminalConsole();
  ~TerminalConsole();
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  std::ostream& out();
  std::ostream& err();
  StatusLine& status() { return status_; }

 private:
  StatusLine status_;
  StatusClearingBuf out_buf_;
  StatusClearingBuf err_buf_;
  std::ostream out_;
  std::ostream err_;
};

// What a program hears of the decomposer's progress (DecomposeOptions::
// progress without its answer).
using SiftingShown = std::function<void(int32_t row, int32_t rows, int32_t iteration)>;

// The decomposer's progress as a status, "IMF 2 of 8: sifting iteration 35
// of 600, 4.2 s" after `prefix`, the time counted from the first row's
// start. Empty when the status is not active.
SiftingShown ShowSifting(StatusLine& status, std::string prefix = {});

// "4.2 s" under a minute, "3 min 05 s" from one on.
std::string ElapsedText(std::chrono::steady_clock::duration elapsed);
