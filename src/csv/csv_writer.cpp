// The one CSV writer of the programs.
#include <cerrno>
#include <system_error>
#include <utility>

#include "vardel/csv.hpp"

namespace vardel {

namespace {

Error WriteFault(const std::string& name, int error_number, const char* what) {
  Error error = MakeError(ErrorKind::cannot_write, name);
  error.error_number = error_number;
  error.detail = std::string(what) + std::generic_category().message(error_number);
  return error;
}

}  // namespace

std::string CsvField(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string quoted = "\"";
  for (const char c : field) {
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

void CsvWriter::Closer::operator()(std::FILE* file) const { std::fclose(file); }

CsvWriter::CsvWriter(const std::filesystem::path& path, std::string name)
    : name_(name.empty() ? path.string() : std::move(name)), file_(std::fopen(path.c_str(), "w")) {
  if (!file_) create_errno_ = errno;
}

CsvWriter::~CsvWriter() = default;

void CsvWriter::Row(std::span<const std::string> fields) {
  if (!file_ || !written_) return;
  const std::string line = CsvLine(fields) + "\n";
  written_ = std::fwrite(line.data(), 1, line.size(), file_.get()) == line.size();
  if (!written_) write_errno_ = errno;
}

Result<bool> CsvWriter::Finish() {
  if (!file_) return WriteFault(name_, create_errno_, "cannot create: ");
  errno = 0;
  const bool closed = std::fclose(file_.release()) == 0;
  if (!written_) return WriteFault(name_, write_errno_, "cannot write: ");
  if (!closed) return WriteFault(name_, errno, "cannot write: ");
  return true;
}

}  // namespace vardel
