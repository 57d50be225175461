// windows.csv: one row per window and channel with every candidate's Hurst
// exponent and the window's cut.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "inspect/inspection.hpp"

// "channel,start,end,H_imf4,...,H_imfK,cut_imf,hit": IMF numbers count from
// 1, so H_imf4 is row 3's exponent and cut_imf is the cut row + 1.
std::vector<std::string> WindowsTableHeader(int32_t num_imf);

// One window: its start and end (one past its last sample), the exponents
// in the shortest form that reads back to the same double ("NaN" for a
// NaN), the cut IMF and 1 for a hit, 0 otherwise.
std::vector<std::string> WindowsTableRow(int32_t channel, const InspectedWindow& window);

// Header and every channel's rows, through the one CSV writer.
std::string WindowsTableText(int32_t num_imf, std::span<const InspectedChannel> channels);
