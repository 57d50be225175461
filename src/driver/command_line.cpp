#include "driver/command_line.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "console/diagnostics.hpp"

namespace {

constexpr const char* kUsageText =
    "./Vardel <input_file> <output_file> <num_IMF> <Hurst_threshold> <verbose(opt)>\n"
    "\n"
    "Este programa faz a decomposicao EMD, e grava em arquivo\n"
    "WAV a recomposicao do sinal de entrada ate a primeira IMF (exclusive) que obedece ao \n"
    "criterio de H > threshold.\n"
    "Para evitar o calculo do progresso da decomposicao, faca verbose='off'.\n";

// The second line has two blanks after <num_IMF>, unlike the usage text.
constexpr const char* kWrongCountText =
    "Incorrect number of parameters.\n"
    "./Vardel <input_file> <output_file> <num_IMF>  <Hurst_threshold> <verbose(opt)>\n";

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

// Only "off" and longer words that begin with it silence the progress text;
// the && chain stops at the first mismatch, so a short argument's
// terminating NUL is the last character read.
bool VerboseFrom(const char* word) { return !(word[0] == 'o' && word[1] == 'f' && word[2] == 'f'); }

}  // namespace

std::optional<int32_t> ParseNumImf(const char* text, std::ostream& err, std::string_view program) {
  int32_t value = 0;
  switch (ParseCount(text, value)) {
    case CountParse::ok:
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

CommandLine ParseCommandLine(std::span<const char* const> args, std::ostream& out,
                             std::ostream& err) {
  const std::size_t count = args.empty() ? 0 : args.size() - 1;
  if (count == 0) {
    out << kUsageText << std::flush;
    return {std::nullopt, 0};
  }
  if (count != 4 && count != 5) {
    out << kWrongCountText << std::flush;
    return {std::nullopt, 0};
  }

  RunSettings settings;
  settings.input_file = args[1];
  settings.output_file = args[2];
  const std::optional<int32_t> num_IMF = ParseNumImf(args[3], err);
  if (!num_IMF) return {std::nullopt, 1};
  settings.num_IMF = *num_IMF;
  settings.Hurst_threshold = std::atof(args[4]);
  if (count == 5) settings.verbose = VerboseFrom(args[5]);
  return {std::move(settings), 0};
}
