// How the programs read the numbers of their command lines: num_IMF as a
// count (atoi's reading, refusing a negative count or one beyond int32) and
// Hurst_threshold as a double (atof's reading), each warning once when the
// text is not wholly a number. Vardel and vardel-inspect read them alike.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

// num_IMF as Vardel reads it (atoi's reading); a negative count, or one
// beyond 2,147,483,647, is refused with one line on `err` under the name of
// `program`. A text that is not wholly a count (a sign and digits: "8.5",
// "eight", " 8") is read all the same, with one warning line on `err` that
// gives the value.
std::optional<int32_t> ParseNumImf(const char* text, std::ostream& err,
                                   std::string_view program = "Vardel");

// Hurst_threshold as Vardel reads it (atof's reading), with one warning
// line on `err` when the conversion does not read the whole text ("0,5",
// "eight", " 0.5").
double ReadThreshold(const char* text, std::ostream& err, std::string_view program = "Vardel");
