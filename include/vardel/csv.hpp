// Comma-separated tables as the programs write them (vardel-inspect's
// windows.csv, vardel-sweep's summary.csv): one quoting rule, the one
// Python's csv module writes vardel-batch's summary with, so that every
// table reads back alike.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vardel/error.hpp"

namespace vardel {

// `field` as a CSV field: as it is, or between double quotes, each double
// quote inside doubled, when it holds a comma, a double quote, a CR or an
// LF ("a,b" -> "\"a,b\"").
std::string CsvField(std::string_view field);

// `fields` as one line of a table, each as CsvField gives it, joined by
// commas, without the line's end.
std::string CsvLine(std::span<const std::string> fields);

// A table written row by row into a file it creates (or empties), each
// row a line ended by "\n". A fault is kept and reported once, by Finish:
// the rows after it are not written.
class CsvWriter {
 public:
  // `name`: what a fault calls the file (the name it will have, where
  // `path` is a pending file's); `path` itself when empty.
  explicit CsvWriter(const std::filesystem::path& path, std::string name = {});
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;
  ~CsvWriter();

  void Row(std::span<const std::string> fields);

  // Closes the file (once): true when every row was written, else
  // cannot_write with the name, the errno and the detail "cannot create:
  // REASON" or "cannot write: REASON".
  [[nodiscard]] Result<bool> Finish();

 private:
  struct Closer {
    void operator()(std::FILE* file) const;
  };
  std::string name_;
  std::unique_ptr<std::FILE, Closer> file_;
  int create_errno_ = 0;  // why the file could not be created
  int write_errno_ = 0;   // why a row could not be written
  bool written_ = true;
};

}  // namespace vardel
