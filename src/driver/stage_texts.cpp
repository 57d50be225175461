#include "driver/stage_texts.hpp"

#include <ostream>

#include "console/diagnostics.hpp"

namespace {

constexpr const char* kWalkText = "Estimando valores de H e reconstruindo o sinal... ";

}  // namespace

RebuildOutcome RebuildSignal(std::span<const double> signal, int32_t num_IMF,
                             double Hurst_threshold, bool verbose, std::ostream& console,
                             SiftingProgress sifting) {
  StageEvents events;
  events.decomposing = [&] {
    if (verbose) console << "Calculando IMFs... " << std::flush;
  };
  events.sifting = std::move(sifting);
  events.decomposed = [&](const Decomposition&) {
    if (verbose) console << "100% " << std::endl;
  };
  events.window = [&](const WindowVisit& visit) {
    if (verbose) {
      console << kWalkText << static_cast<int64_t>(visit.start) * 100 / visit.count << "% \r"
              << std::flush;
    }
    for (int32_t i = 0; i < visit.choice.nan_count; ++i) {
      console << "Atencao: ocorrencia de nan no calculo de H.\n" << std::endl;
    }
  };
  events.finished = [&](const WalkTotals& totals) {
    if (verbose) {
      console << kWalkText << "100% " << std::endl;
      console << "Valor medio da primeira IMF extraida: " << totals.average() << std::endl;
    } else {
      console << "### FIM ###" << std::endl;
    }
  };
  return RunStage(signal, num_IMF, Hurst_threshold, PrintingTo(console), events);
}
