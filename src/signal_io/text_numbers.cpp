#include "signal_io/text_numbers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

namespace vardel::detail {

namespace {

using Status = TextNumbers::Status;

constexpr std::size_t kTokenShown = 40;       // enough to recognise the token
constexpr std::size_t kBlockBytes = 1 << 20;  // read from the file at a time
constexpr std::size_t kValuesPerPiece = std::size_t{1} << 16;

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The numbers as they arrive, in pieces of a fixed size, so that a count
// not known in advance costs no copies while it grows.
class Pieces {
 public:
  void Add(double value) {
    if (pieces_.empty() || pieces_.back().size() == kValuesPerPiece) {
      pieces_.emplace_back();
      pieces_.back().reserve(kValuesPerPiece);
    }
    pieces_.back().push_back(value);
    ++count_;
  }
  int64_t count() const { return count_; }
  // Every number in one array of exactly their count.
  std::vector<double> Join() {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(count_));
    for (std::vector<double>& piece : pieces_) {
      values.insert(values.end(), piece.begin(), piece.end());
      piece = std::vector<double>();  // "= {}" would keep the capacity
    }
    return values;
  }

 private:
  std::vector<std::vector<double>> pieces_;
  int64_t count_ = 0;
};

}  // namespace

// The file is read in blocks, and each block is scanned through a memory
// stream with the same "%lf" as a scan of the file itself: a number that
// reaches the end of a block (or a refusal that does) may go on in the
// next one, so the block is cut before it and the rest is scanned again
// with more text. "%lf" never reads across white space, so a token that
// ends inside a block reads as it would from the file.
TextNumbers ReadTextNumbers(const std::string& path, int64_t most) {
  TextNumbers result;
  const File file(std::fopen(path.c_str(), "r"));
  if (!file) {
    result.status = Status::unreadable;
    result.error_number = errno;
    return result;
  }
  struct stat before {};
  const bool regular = ::fstat(fileno(file.get()), &before) == 0 && S_ISREG(before.st_mode);

  // A small file needs no block of the full size (each is zero-filled).
  const std::size_t block =
      regular
          ? std::clamp<std::size_t>(static_cast<std::size_t>(before.st_size) + 1, 4096, kBlockBytes)
          : kBlockBytes;
  Pieces pieces;
  std::string text;  // the unscanned text: a cut token, then a new block
  int64_t line = 1;
  const int64_t limit = std::min<int64_t>(most, std::numeric_limits<int32_t>::max());
  for (bool at_end = false; !at_end;) {
    // At least a block, and at least as much as is pending, so that a very
    // long token is scanned a number of times that grows only with its log.
    const std::size_t kept = text.size();
    const std::size_t want = std::max(block, kept);
    text.resize(kept + want);
    const std::size_t got = std::fread(text.data() + kept, 1, want, file.get());
    text.resize(kept + got);
    if (result.head.size() < TextNumbers::kHeadBytes) {
      result.head.append(text, kept, std::min(got, TextNumbers::kHeadBytes - result.head.size()));
    }
    if (got < want) {
      if (std::ferror(file.get())) {
        result.status = Status::unreadable;
        result.error_number = errno;
        return result;
      }
      at_end = true;
    }
    if (text.empty()) break;

    const File block(fmemopen(text.data(), text.size(), "r"));
    if (!block) {
      result.status = Status::unreadable;
      return result;
    }
    const auto size = static_cast<long>(text.size());
    long cut = size;  // where the text still to be scanned starts
    while (SkipSpace(block.get(), line) != EOF) {
      const long start = std::ftell(block.get());
      double value = 0.0;
      const int scanned = std::fscanf(block.get(), "%lf", &value);
      if (!at_end && std::ftell(block.get()) == size) {
        cut = start;  // it may go on in the next block
        break;
      }
      if (scanned != 1) {
        // "%lf" consumed nothing it could use: without this stop a scan
        // that waits for the end of the file would never get there.
        result.status = Status::not_a_number;
        result.line = line;
        for (auto at = static_cast<std::size_t>(start);
             at < text.size() && result.token.size() < kTokenShown &&
             !std::isspace(static_cast<unsigned char>(text[at]));
             ++at) {
          result.token.push_back(text[at]);
        }
        return result;
      }
      if (pieces.count() == limit) {
        result.status = Status::too_many;
        return result;
      }
      pieces.Add(value);
    }
    text.erase(0, static_cast<std::size_t>(cut));
  }

  // A file that another program rewrote, grew or cut while it was read is
  // neither its old nor its new self.
  struct stat after {};
  if (regular && (::fstat(fileno(file.get()), &after) != 0 || !SameFile(before, after))) {
    result.status = Status::changed;
    return result;
  }
  result.values = pieces.Join();
  return result;
}

}  // namespace vardel::detail
