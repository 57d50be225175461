// Why a call of the library failed, as a value: a kind and the facts of the
// fault (the path, the errno, the line and token, the sample and channel,
// the sizes needed and available). No message is stored; a program that
// prints one asks Describe for the reason and adds its own name and subject.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace vardel {

enum class ErrorKind {
  // The input cannot be opened or read (a missing file, a folder, a sound
  // file libsndfile does not take): path, error_number when the system gave
  // one.
  cannot_open,
  // A text input's token that "%lf" cannot read: path, line, token, and
  // sound_format when the file starts like a sound file (with detail, when
  // it was read by its content, libsndfile's reason for refusing it).
  not_a_number,
  // More values than a 32-bit count or the memory holds: path, count (the
  // most that can be held), channels (0 for a text input), available (the
  // bytes that bound it; NaN when the 32-bit count does).
  too_many_values,
  // A sound file that announces more frames than a 32-bit sample count
  // holds: path, count (frames), channels.
  too_many_frames,
  // A regular file whose size or time changed while it was read: path.
  file_changed,
  // A sound file that delivers far fewer frames than it announces: path,
  // count (announced), delivered. With a small shortfall this is a warning
  // (zero_filled) instead.
  file_cut_short,
  // A warning, never a failure: the missing samples of a sound file a
  // little shorter than announced are 0.0. path, count, delivered, missing.
  zero_filled,
  // A warning, never a failure: a WAV or AIFF whose header announces more
  // frames than it holds (a file cut short, which is read as the frames it
  // holds): path, count (announced), delivered (read).
  frames_missing,
  // A sample that is +inf or -inf: path, count (how many), sample (the
  // first's frame, from 0), channel (from 1; 0 for a lone signal),
  // negative (its sign).
  infinite_sample,
  // A sample too large for the arithmetic (beyond 2^960) or, for an
  // output of 32-bit floats, for the output (beyond 2^64): path, count,
  // sample, channel as above, value (the first), needed (the bound),
  // holds_floats.
  sample_too_large,
  // Fewer samples than one window: count, needed.
  too_short,
  // More samples than the decomposer takes: count, needed (the limit).
  too_long,
  // Not enough memory: count (samples), num_imf, needed and available
  // (bytes; NaN when not measured). When the table, beyond memory, could
  // not go to a scratch file either: folder (where it was to go), and room
  // (the bytes free there, short of the table's count × num_imf doubles)
  // or error_number (why the file could not be made or written).
  out_of_memory,
  // A count or range the call cannot take: detail says which; with its
  // facts where it has them: num_imf (a number of IMFs refused; count, the
  // rows, when it is above them), count and channels (samples that are no
  // whole frames), option and value (an option out of range: "dither",
  // "crossfade").
  invalid_argument,
  // A file or folder that cannot be made or written: path, error_number
  // (0 when no system call gave the cause), action (what could not be done,
  // "cannot put the file in place"; empty when the cause says it all) and
  // detail (the cause: the system's text, or the sound library's).
  cannot_write,
  // The input is the dump file that the run rewrites: path.
  is_the_dump,
  // A text that is no value of a grid option: option ("--num-imf",
  // "--threshold"), token (a whole list, commas and all, for a pair refused
  // as a decimal comma: "0,5").
  bad_grid_value,
  // The caller's progress function asked to stop.
  cancelled,
};

struct Error {
  ErrorKind kind = ErrorKind::invalid_argument;
  std::string path;
  int error_number = 0;
  int64_t line = 0;
  std::string token;
  std::string sound_format;
  std::string option;
  int64_t count = 0;
  int64_t delivered = 0;
  int64_t missing = 0;
  int64_t sample = 0;
  int32_t channel = 0;
  int32_t channels = 0;
  int32_t num_imf = 0;
  bool negative = false;
  bool holds_floats = false;
  double value = NAN;
  double needed = NAN;
  double available = NAN;
  std::string folder;
  double room = NAN;
  std::string detail;
  std::string action;
};

// An error of `kind` about `path`, its other facts to be filled in.
inline Error MakeError(ErrorKind kind, std::string path = {}) {
  Error error;
  error.kind = kind;
  error.path = std::move(path);
  return error;
}

// The reason of `error` in English, without the path or a program's name:
// `line 3: "abc" is not a number`. The programs print it after
// "PROGRAM: PATH: ".
std::string Describe(const Error& error);

// A value or the Error that stopped it. Nothing in this library throws or
// aborts on bad input; check ok() before value(). A Result dropped unread
// is a fault dropped: the compiler says so.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace vardel
