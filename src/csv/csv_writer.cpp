// The one CSV writer of the programs: its quoting rule.
#include "vardel/csv.hpp"

namespace vardel {

std::string CsvField(std::string_view field) {
  // Fields without a comma, quote, CR or LF, empty ones included, pass unchanged.
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string quoted = "\"";
  for (const char c : field) {
    // An inner quote is doubled: a"b comes out as "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted += '"';
}

std::string CsvLine(std::span<const std::string> fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += CsvField(fields[i]);
  }
  return line;
}

// Rows end in a bare LF; an empty span adds a blank line.
void CsvTable::Add(std::span<const std::string> fields) { text_.append(CsvLine(fields)) += '\n'; }

}  // namespace vardel
