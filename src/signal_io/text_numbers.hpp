// Reading a plain-text file of numbers with the C library's "%lf", in one
// pass (a pipe will do), keeping the line of each token so that a token
// "%lf" cannot read can be named.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vardel::detail {

struct TextNumbers {
  enum class Status {
    ok,            // `values` holds every number, in file order
    unreadable,    // the file cannot be opened or read (a directory, say)
    not_a_number,  // `line` and `token` name the first token "%lf" refuses
    too_many,      // more numbers than `most` (at most what a 32-bit count holds)
    changed,       // a regular file whose size or time changed under the reader
  };
  Status status = Status::ok;
  std::vector<double> values;
  int error_number = 0;  // unreadable: the system's errno (a folder gives EISDIR)
  int64_t line = 0;      // 1 for the first line
  std::string token;     // as found in the file, up to the next white space
  // The file's first bytes (up to kHeadBytes), kept from the one pass, so
  // that a refused file can be recognised without opening it again (a pipe
  // cannot be).
  std::string head;
  static constexpr std::size_t kHeadBytes = 24;
};

// Every number of the file at `path`, up to `most` of them.
TextNumbers ReadTextNumbers(const std::string& path,
                            int64_t most = std::numeric_limits<int32_t>::max());

}  // namespace vardel::detail
