/*
 * Turns the Vardel program's console texts into callbacks that vardel::Process runs for each
 * channel, and wraps a one-channel run around them. The prepare step wires a channel's stream into
 * the decomposition and walk options; the later steps finish the lines begun there and report the
 * outcome. The callbacks share one set of texts, held by copy, so the streams and callables it
 * refers to must outlive the run.
 */
#include "driver/stage_texts.hpp"

#include <ostream>
#include <utility>

#include "programs/diagnostics.hpp"
#include "vardel/channels.hpp"

namespace {

constexpr const char* kWalkText = "Estimando valores de H e reconstruindo o sinal... ";

}  // namespace

vardel::ChannelSteps VardelSteps(const VardelTexts& texts) {
  vardel::ChannelSteps steps;
  // The walk takes every row, and nothing after it needs the input: its
  // copy becomes the residue.
  steps.keep = false;
  steps.prepare = [texts](int32_t channel, vardel::DecomposeOptions& decompose,
                          vardel::ChooseOptions& choose) {
    // Called even when verbose is off, so texts.console must be set; an empty std::function would
    // throw here.
    std::ostream& console = texts.console(channel);
    const bool verbose = texts.verbose;
    decompose.scratch_folder = texts.scratch_folder;
    decompose.started = [&console, verbose] {
      if (verbose) console << "Calculando IMFs... " << std::flush;
    };
    if (texts.sifting) {
      decompose.progress = [sifting = texts.sifting, channel](int32_t row, int32_t rows,
                                                              int32_t iteration) {
        sifting(channel, row, rows, iteration);
        return true;
      };
    }
    decompose.events = PrintingTo(console);
    choose.window = [&console, verbose](const vardel::WindowReport& window) {
      if (verbose) {
        // Multiplied before dividing, in 64 bits: start 250 of 1000 samples gives 25, and a start
        // of 30,000,000 would overflow int32_t once multiplied by 100. The carriage return lets
        // the next window overwrite this line.
        console << kWalkText << static_cast<int64_t>(window.start) * 100 / window.samples << "% \r"
                << std::flush;
      }
      // Printed whether verbose or not, once per NaN counted.
      for (int32_t i = 0; i < window.nan_count; ++i) {
        console << "Atencao: ocorrencia de nan no calculo de H.\n" << std::endl;
      }
    };
  };
  steps.decomposed = [texts](int32_t channel, const vardel::Decomposition&) {
    if (texts.verbose) texts.console(channel) << "100% " << std::endl;
  };
  steps.finished = [texts](int32_t channel, const vardel::Choice* choice) {
    // A null choice marks a failed channel: it gets no closing lines, but done still hears of it,
    // with false.
    if (choice != nullptr) {
      std::ostream& console = texts.console(channel);
      if (texts.verbose) {
        console << kWalkText << "100% " << std::endl;
        console << "Valor medio da primeira IMF extraida: " << choice->average_cut_imf()
                << std::endl;
      } else {
        console << "### FIM ###" << std::endl;
      }
    }
    if (texts.done) texts.done(channel, choice != nullptr);
  };
  return steps;
}

vardel::ChooseOptions VardelWalk(int32_t threads) {
  vardel::ChooseOptions walk;
  walk.threads = threads;
  walk.stop_at_hit = true;
  return walk;
}

vardel::Result<std::vector<double>> RebuildSignal(std::span<const double> signal, int32_t num_IMF,
                                                  double Hurst_threshold, bool verbose,
                                                  std::ostream& console, SiftingShown sifting,
                                                  int32_t threads,
                                                  const std::string& scratch_folder) {
  // Refused before anything else, as a run refuses a file that short.
  if (vardel::Result<bool> length = vardel::CheckLength(signal.size()); !length) {
    return length.error();
  }
  VardelTexts texts;
  texts.verbose = verbose;
  // The explicit return type matters: a deduced one would be std::ostream by value, which cannot
  // be copied.
  texts.console = [&console](int32_t) -> std::ostream& { return console; };
  if (sifting) {
    // Capturing the parameter by reference holds because Process returns before this function
    // does.
    texts.sifting = [&sifting](int32_t, int32_t row, int32_t rows, int32_t iteration) {
      sifting(row, rows, iteration);
    };
  }
  texts.scratch_folder = scratch_folder;
  vardel::Result<vardel::Processed> processed = vardel::Process(
      signal, 1, num_IMF, Hurst_threshold, VardelWalk(threads), {}, VardelSteps(texts));
  if (!processed) return processed.error();
  return std::move(processed->output);
}
