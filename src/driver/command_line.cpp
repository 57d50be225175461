#include "driver/command_line.hpp"

#include <ostream>
#include <string>

#include "programs/number_readers.hpp"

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

// Only "off" and longer words that begin with it silence the progress text;
// the && chain stops at the first mismatch, so a short argument's
// terminating NUL is the last character read.
bool VerboseFrom(const char* word) { return !(word[0] == 'o' && word[1] == 'f' && word[2] == 'f'); }

}  // namespace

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
  settings.Hurst_threshold = ReadThreshold(args[4], err);
  if (count == 5) settings.verbose = VerboseFrom(args[5]);
  return {std::move(settings), 0};
}
