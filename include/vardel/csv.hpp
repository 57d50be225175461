// Comma-separated tables as the programs write them (vardel-inspect's
// windows.csv, vardel-sweep's summary.csv): one quoting rule, the one
// Python's csv module writes vardel-batch's summary with, so that every
// table reads back alike.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vardel {

// `field` as a CSV field: as it is, or between double quotes, each double
// quote inside doubled, when it holds a comma, a double quote, a CR or an
// LF ("a,b" -> "\"a,b\"").
std::string CsvField(std::string_view field);

// `fields` as one line of a table, each as CsvField gives it, joined by
// commas, without the line's end.
std::string CsvLine(std::span<const std::string> fields);

// A table's text, its header first, each row a line ended by "\n": what a
// program writes as the file (OutputFolder::WriteText).
class CsvTable {
 public:
  explicit CsvTable(std::span<const std::string> header) { Add(header); }
  CsvTable(std::initializer_list<std::string> header) { Add(header); }
  void Add(std::span<const std::string> fields);
  void Add(std::initializer_list<std::string> fields) {
    Add(std::span<const std::string>(fields.begin(), fields.size()));
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vardel
