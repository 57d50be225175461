/*
 * Turns inspected windows into the text of a CSV table. WindowsTableText lays down the header,
 * then walks the channels and the windows within each in the order given, so rows come grouped by
 * channel. The header's exponent columns are counted from num_imf but a row's from
 * window.exponents, so the two line up only when each window holds num_imf - kFirstCandidateRow
 * exponents.
 */
#include "inspect/windows_table.hpp"

#include <cmath>

#include "vardel/csv.hpp"
#include "vardel/vardel.hpp"

namespace {

// The table has always spelled a NaN exponent "NaN", where file names and
// the figure write "nan".
std::string ExponentText(double h) { return std::isnan(h) ? "NaN" : vardel::ThresholdText(h); }

}  // namespace

std::vector<std::string> WindowsTableHeader(int32_t num_imf) {
  std::vector<std::string> header{"channel", "start", "end"};
  // With a first candidate row of 3, num_imf 6 gives H_imf4 to H_imf6.
  for (int32_t row = kFirstCandidateRow; row < num_imf; ++row) {
    header.push_back("H_imf" + std::to_string(row + 1));
  }
  header.insert(header.end(), {"cut_imf", "hit"});
  return header;
}

std::vector<std::string> WindowsTableRow(int32_t channel, const InspectedWindow& window) {
  std::vector<std::string> row{std::to_string(channel), std::to_string(window.start),
                               std::to_string(window.start + vardel::kWindowLength)};
  for (const double h : window.exponents) row.push_back(ExponentText(h));
  row.push_back(std::to_string(window.choice.cut_row + 1));
  row.emplace_back(window.choice.hit ? "1" : "0");
  return row;
}

std::string WindowsTableText(int32_t num_imf, std::span<const InspectedChannel> channels) {
  vardel::CsvTable table(WindowsTableHeader(num_imf));
  for (const InspectedChannel& channel : channels) {
    for (const InspectedWindow& window : channel.windows) {
      table.Add(WindowsTableRow(channel.number, window));
    }
  }
  return table.text();
}
