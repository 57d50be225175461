/*
 * Turns inspected windows into CSV lines and writes them to a file. The header and row builders
 * only make strings, and the writer sends their lines through stdio until one fails, then reports
 * the first error.
 */
#include "inspect/windows_table.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

std::string Shortest(double value) {
  // to_chars could spell a NaN with a sign, so it gets one fixed form.
  if (std::isnan(value)) return "NaN";
  char text[32];
  // The shortest form of a double takes at most 24 characters, so it fits; no terminator is
  // written, hence the end pointer.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return {text, result.ptr};
}

}  // namespace

std::string WindowsTableHeader(int32_t num_imf) {
  std::string header = "channel,start,end";
  for (int32_t row = kFirstCandidateRow; row < num_imf; ++row) {
    header.append(",H_imf").append(std::to_string(row + 1));
  }
  return header.append(",cut_imf,hit");
}

std::string WindowsTableRow(int32_t channel, const InspectedWindow& window) {
  std::string row = std::to_string(channel);
  row.append(",").append(std::to_string(window.start));
  row.append(",").append(std::to_string(window.start + kWindowLength));
  // Needs num_imf - kFirstCandidateRow exponents in row order to line up with the header.
  for (const double h : window.exponents) row.append(",").append(Shortest(h));
  row.append(",").append(std::to_string(window.choice.cut_row + 1));
  return row.append(window.choice.hit ? ",1" : ",0");
}

bool WriteWindowsTable(const std::filesystem::path& path, int32_t num_imf,
                       std::span<const InspectedChannel> channels, std::string& error) {
  std::FILE* const file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot create: " + std::generic_category().message(errno);
    return false;
  }
  bool written = std::fprintf(file, "%s\n", WindowsTableHeader(num_imf).c_str()) >= 0;
  for (const InspectedChannel& channel : channels) {
    for (const InspectedWindow& window : channel.windows) {
      // Leaves only the inner loop; later channels stop here too, so errno stays the failed
      // write's.
      if (!written) break;
      written = std::fprintf(file, "%s\n", WindowsTableRow(channel.number, window).c_str()) >= 0;
    }
  }
  // Saved first because fclose may change errno.
  const int write_errno = written ? 0 : errno;
  errno = 0;
  // Buffered rows may reach the disk only now, so a full disk can first show here.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "cannot write: " + std::generic_category().message(written ? errno : write_errno);
    return false;
  }
  return true;
}
