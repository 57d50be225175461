#include "programs/number_readers.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include "vardel/vardel.hpp"

namespace {

enum class CountParse { ok, negative, too_large };

// atoi's reading (leading white space, a sign, the digits up to the first
// other character; no digits give 0), except that a value atoi cannot
// represent, or a negative count, is reported instead of used.
CountParse ParseCount(const char* text, int32_t& value) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  int64_t magnitude = 0;
  bool too_large = false;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    if (too_large) continue;
    magnitude = magnitude * 10 + (*p - '0');
    too_large = magnitude > std::numeric_limits<int32_t>::max();
  }
  if (negative && magnitude != 0) return CountParse::negative;
  if (too_large) return CountParse::too_large;
  value = static_cast<int32_t>(magnitude);
  return CountParse::ok;
}

// A count in the usual form: a sign at most, then digits, and nothing else.
bool IsWholeCount(const char* text) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

// A threshold in the usual form: the conversion reads the whole text, with
// no white space before it (decimal, hexadecimal, inf or nan alike).
bool IsWholeNumber(const char* text) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  static_cast<void>(std::strtod(text, &end));
  return *end == '\0';
}

// The one line that says a mistyped number was read as something else;
// the run goes on with the value, as the conversion gives it.
void WarnReadAs(std::ostream& err, std::string_view program, const char* argument, const char* text,
                const std::string& value) {
  err << program << ": warning: " << argument << " \"" << text
      << "\" is not a number as a whole; it was read as " << value;
  if (std::strchr(text, ',') != nullptr) err << " (the decimal separator is '.')";
  err << std::endl;
}

// The library's shortest text, with a NaN's sign, which this warning has
// always shown ("-nanx" was read as -nan).
std::string ShortestText(double value) {
  std::string text = vardel::ThresholdText(value);
  if (std::isnan(value) && std::signbit(value)) text.insert(0, 1, '-');
  return text;
}

}  // namespace

std::optional<int32_t> ParseNumImf(const char* text, std::ostream& err, std::string_view program) {
  int32_t value = 0;
  switch (ParseCount(text, value)) {
    case CountParse::ok:
      if (!IsWholeCount(text)) WarnReadAs(err, program, "num_IMF", text, std::to_string(value));
      return value;
    case CountParse::negative:
      err << program << ": num_IMF \"" << text
          << "\" is negative; the number of IMFs must be 0 or more" << std::endl;
      return std::nullopt;
    case CountParse::too_large:
      err << program << ": num_IMF \"" << text << "\" exceeds the largest number of IMFs, "
          << std::numeric_limits<int32_t>::max() << std::endl;
      return std::nullopt;
  }
  return std::nullopt;
}

double ReadThreshold(const char* text, std::ostream& err, std::string_view program) {
  const double value = std::atof(text);
  if (!IsWholeNumber(text)) {
    WarnReadAs(err, program, "Hurst_threshold", text, ShortestText(value));
  }
  return value;
}
