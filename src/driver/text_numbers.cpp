#include "driver/text_numbers.hpp"

#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>

namespace {

using Status = TextNumbers::Status;

constexpr std::size_t kTokenShown = 40;  // enough to recognise the token

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Skips the white space that "%lf" would skip, counting line ends, and
// leaves the next character unread. Returns it, or EOF.
int SkipSpace(std::FILE* file, int64_t& line) {
  int c;
  while ((c = std::getc(file)) != EOF) {
    if (c == '\n') ++line;
    if (!std::isspace(c)) {
      std::ungetc(c, file);
      return c;
    }
  }
  return EOF;
}

// The token that starts at `start`, up to white space.
std::string TokenAt(std::FILE* file, long start) {
  std::string token;
  if (start < 0 || std::fseek(file, start, SEEK_SET) != 0) return token;
  for (int c; token.size() < kTokenShown && (c = std::getc(file)) != EOF && !std::isspace(c);) {
    token.push_back(static_cast<char>(c));
  }
  return token;
}

// One pass over the file from its current position. `store` receives each
// number and `count` their number; a number beyond `limit` makes the pass
// stop with too_many.
template <typename Store>
Status ScanPass(std::FILE* file, int64_t limit, TextNumbers& result, int64_t& count, Store store) {
  int64_t line = 1;
  count = 0;
  while (SkipSpace(file, line) != EOF) {
    if (count == limit) return Status::too_many;
    const long start = std::ftell(file);
    double value = 0.0;
    if (std::fscanf(file, "%lf", &value) != 1) {
      if (std::ferror(file)) return Status::unreadable;
      // "%lf" consumed nothing it could use: without this stop the
      // counting pass would never reach the end of the file.
      result.line = line;
      result.token = TokenAt(file, start);
      return Status::not_a_number;
    }
    store(count, value);
    ++count;
  }
  return std::ferror(file) ? Status::unreadable : Status::ok;
}

}  // namespace

TextNumbers ReadTextNumbers(const std::string& path) {
  TextNumbers result;
  const File file(std::fopen(path.c_str(), "r"));
  if (!file) {
    result.status = Status::unreadable;
    return result;
  }

  // Counting pass, then the buffer of exactly that many zeros, then the read.
  int64_t count = 0;
  result.status = ScanPass(file.get(), std::numeric_limits<int32_t>::max(), result, count,
                           [](int64_t, double) {});
  if (result.status != Status::ok) return result;
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
    result.status = Status::unreadable;
    return result;
  }
  result.values.assign(static_cast<std::size_t>(count), 0.0);
  int64_t read = 0;
  result.status = ScanPass(file.get(), count, result, read, [&result](int64_t index, double value) {
    result.values[static_cast<std::size_t>(index)] = value;
  });
  // A file that changed between the passes no longer reads as counted.
  if (result.status == Status::too_many || (result.status == Status::ok && read != count)) {
    result.status = Status::unreadable;
  }
  return result;
}
