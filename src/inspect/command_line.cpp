/*
 * Splits the argument list in one pass into method options, gathered into a single MethodOptions,
 * and the remaining arguments, kept in order behind the program name. The options are then checked
 * together, and only after that are the rest counted and read as help, version or the four
 * settings. A bad option is therefore refused with status 1 even when --help is also given. Every
 * refusal returns at once with no settings.
 */
#include "inspect/command_line.hpp"

#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "programs/method_options.hpp"
#include "programs/number_readers.hpp"

namespace {

constexpr const char* kUsageText =
    "usage: vardel-inspect INPUT NUM_IMF HURST_THRESHOLD OUTPUT_DIR\n"
    "       vardel-inspect [--dither RMS] [--seed N] [--crossfade N] [--drop-residue]\n"
    "                      INPUT NUM_IMF HURST_THRESHOLD OUTPUT_DIR\n"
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
    "per channel.\n"
    "\n"
    "Options that change the result (the figure's title names them):\n";

}  // namespace

InspectCommandLine ParseInspectCommandLine(std::span<const char* const> args, std::ostream& out,
                                           std::ostream& err) {
  // The options taken out wherever they stand; the rest are the arguments.
  vardel::MethodOptions method;
  std::vector<const char*> rest;
  if (!args.empty()) rest.push_back(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> value;
    // Only the first '=' splits: "--dither=0.001" gives the name "--dither" and the value "0.001".
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = std::string(arg.substr(equals + 1));
    }
    // The whole argument is kept, not the cut name, so a file called "a=b.wav" survives. A
    // misspelt option lands here too and counts as an argument.
    if (!IsMethodOption(name)) {
      rest.push_back(args[i]);
      continue;
    }
    // An empty value after '=' still counts as given: "--seed=" does not take the next argument,
    // and "--drop-residue=" is refused below.
    if (MethodOptionTakesValue(name) && !value) {
      if (i + 1 >= args.size()) {
        err << "vardel-inspect: " << name << " needs a value\n" << std::flush;
        return {std::nullopt, 1};
      }
      // The next argument is taken whatever it looks like, even another option's name; the
      // increment keeps the loop from reading it twice.
      value = args[++i];
    } else if (!MethodOptionTakesValue(name) && value) {
      err << "vardel-inspect: " << name << " takes no value\n" << std::flush;
      return {std::nullopt, 1};
    }
    if (vardel::Result<bool> read = ReadMethodOption(name, value.value_or(std::string()), method);
        !read) {
      err << "vardel-inspect: " << vardel::Describe(read.error()) << "\n" << std::flush;
      return {std::nullopt, 1};
    }
  }
  if (vardel::Result<bool> valid = vardel::CheckMethodOptions(method); !valid) {
    err << "vardel-inspect: " << vardel::Describe(valid.error()) << "\n" << std::flush;
    return {std::nullopt, 1};
  }
  // The span now views `rest`, which must outlive every later use of `args`.
  args = rest;
  // The program name is not counted; the test for empty keeps the unsigned subtraction from
  // wrapping. Options alone leave 0 and print the usage text.
  const std::size_t count = args.empty() ? 0 : args.size() - 1;
  if (count == 0 || (count == 1 && std::string_view(args[1]) == "--help")) {
    out << kUsageText << kMethodOptionsHelp << std::flush;
    return {std::nullopt, 0};
  }
  if (count == 1 && std::string_view(args[1]) == "--version") {
    out << "vardel-inspect " << VARDEL_VERSION << "\n" << std::flush;
    return {std::nullopt, 0};
  }
  if (count != 4) {
    err << "vardel-inspect: 4 arguments expected, " << count << " given\n"
        << kUsageText << kMethodOptionsHelp << std::flush;
    return {std::nullopt, 1};
  }
  InspectSettings settings;
  settings.input_file = args[1];
  const std::optional<int32_t> num_IMF = ParseNumImf(args[2], err, "vardel-inspect");
  if (!num_IMF) return {std::nullopt, 1};
  settings.num_IMF = *num_IMF;
  settings.Hurst_threshold = ReadThreshold(args[3], err, "vardel-inspect");
  settings.output_dir = args[4];
  settings.method = method;
  return {std::move(settings), 0};
}
