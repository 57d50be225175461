#include "driver/stage_texts.hpp"

#include <ostream>
#include <utility>

#include "console/diagnostics.hpp"
#include "vardel/vardel.hpp"

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

constexpr const char* kWalkText = "Estimando valores de H e reconstruindo o sinal... ";

}  // namespace

vardel::Result<std::vector<double>> RebuildSignal(std::span<const double> signal, int32_t num_IMF,
                                                  double Hurst_threshold, bool verbose,
                                                  std::ostream& console, SiftingProgress sifting,
                                                  int32_t threads) {
  return RebuildSignal(std::vector<double>(signal.begin(), signal.end()), num_IMF, Hurst_threshold,
                       verbose, console, std::move(sifting), threads);
}

vardel::Result<std::vector<double>> RebuildSignal(std::vector<double>&& signal, int32_t num_IMF,
                                                  double Hurst_threshold, bool verbose,
                                                  std::ostream& console, SiftingProgress sifting,
                                                  int32_t threads,
                                                  const std::string& scratch_folder) {
  if (vardel::Result<bool> length = vardel::CheckLength(signal.size()); !length) {
    return length.error();
  }
  vardel::DecomposeOptions decompose;
  decompose.threads = threads;
  // The walk takes every row, and nothing after it needs the input: its
  // storage becomes the residue.
  decompose.keep_input = false;
  decompose.scratch_folder = scratch_folder;
  decompose.started = [&] {
    if (verbose) console << "Calculando IMFs... " << std::flush;
  };
  if (sifting) {
    decompose.progress = [&sifting](int32_t row, int32_t rows, int32_t iteration) {
      sifting(row, rows, iteration);
      return true;
    };
  }
  decompose.events = PrintingTo(console);
  vardel::Result<vardel::Decomposition> decomposition =
      vardel::Decompose(std::move(signal), num_IMF, decompose);
  if (!decomposition) {
    return decomposition.error();
  }
  if (verbose) console << "100% " << std::endl;

  // The walk as the program has always made it: each window's estimates
  // stop at its first hit.
  vardel::ChooseOptions choose;
  choose.threads = threads;
  choose.stop_at_hit = true;
  choose.window = [&](const vardel::WindowReport& window) {
    if (verbose) {
      console << kWalkText << static_cast<int64_t>(window.start) * 100 / window.samples << "% \r"
              << std::flush;
    }
    for (int32_t i = 0; i < window.nan_count; ++i) {
      console << "Atencao: ocorrencia de nan no calculo de H.\n" << std::endl;
    }
  };
  vardel::Result<vardel::Choice> choice =
      vardel::Choose(*decomposition, Hurst_threshold, num_IMF, choose);
  if (!choice) {
    return choice.error();
  }
  if (verbose) {
    console << kWalkText << "100% " << std::endl;
    console << "Valor medio da primeira IMF extraida: " << choice->average_cut_imf() << std::endl;
  } else {
    console << "### FIM ###" << std::endl;
  }
  return std::move(choice->output);
}
