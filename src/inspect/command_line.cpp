#include "inspect/command_line.hpp"

#include <ostream>
#include <string_view>
#include <utility>

#include "driver/command_line.hpp"

namespace {

constexpr const char* kUsageText =
    "usage: vardel-inspect INPUT NUM_IMF HURST_THRESHOLD OUTPUT_DIR\n"
    "       vardel-inspect --help | --version\n"
    "\n"
    "Runs Vardel's decomposition and window walk on INPUT, read as Vardel "
    "reads it,\n"
    "and writes into OUTPUT_DIR (made when missing):\n"
    "  windows.csv              every window's Hurst exponents and cut IMF\n"
    "  imfs.wav                 the IMFs and the residue, one channel each\n"
    "  report.png, report.svg   the input, the output file, the part taken out "
    "and\n"
    "                           the exponents\n"
    "  index.html               a page to listen to the input, the output, the part\n"
    "                           taken out and each IMF (listen_*.wav) in a browser\n"
    "A sound file with several channels gives imfs_chN.wav and report_chN.* "
    "per channel.\n";

}  // namespace

InspectCommandLine ParseInspectCommandLine(std::span<const char* const> args, std::ostream& out,
                                           std::ostream& err) {
  const std::size_t count = args.empty() ? 0 : args.size() - 1;
  if (count == 0 || (count == 1 && std::string_view(args[1]) == "--help")) {
    out << kUsageText << std::flush;
    return {std::nullopt, 0};
  }
  if (count == 1 && std::string_view(args[1]) == "--version") {
    out << "vardel-inspect " << VARDEL_VERSION << "\n" << std::flush;
    return {std::nullopt, 0};
  }
  if (count != 4) {
    err << "vardel-inspect: 4 arguments expected, " << count << " given\n"
        << kUsageText << std::flush;
    return {std::nullopt, 1};
  }
  InspectSettings settings;
  settings.input_file = args[1];
  const std::optional<int32_t> num_IMF = ParseNumImf(args[2], err, "vardel-inspect");
  if (!num_IMF) return {std::nullopt, 1};
  settings.num_IMF = *num_IMF;
  settings.Hurst_threshold = ReadThreshold(args[3], err, "vardel-inspect");
  settings.output_dir = args[4];
  return {std::move(settings), 0};
}
