// The processing stage as the tests drive it, from the library's internal
// parts: Decompose, then WalkWindows over the rows, telling `events` as it
// goes. The reference the public calls and the programs are compared with.
#pragma once

#include <functional>
#include <span>
#include <utility>

#include "stage/rebuild.hpp"
#include "vardel/events.hpp"

namespace vardel::detail {

// What a processing run tells its caller as it goes; every member may be
// left empty.
struct StageEvents {
  std::function<void()> decomposing;
  SiftingProgress sifting;
  // After the decomposition and the residue (input minus every row, in row
  // order), before the walk.
  std::function<void(const Decomposition&)> decomposed;
  std::function<void(const WindowVisit&)> window;   // each window, in window order
  bool every_exponent = false;                      // fill WindowVisit::exponents
  std::function<void(const WalkTotals&)> finished;  // after the tail
};

inline RebuildOutcome RunStage(std::span<const double> signal, int32_t num_IMF,
                               double Hurst_threshold, const vardel::EventSink& diagnostics,
                               const StageEvents& events) {
  RebuildOutcome outcome;
  const auto count = static_cast<int32_t>(signal.size());
  outcome.error = ShortSignalError(count);
  if (outcome.error) return outcome;

  DecomposeEvents decompose_events;
  decompose_events.decomposing = events.decomposing;
  decompose_events.sifting = events.sifting;
  DecomposeOutcome decomposed = Decompose(signal, num_IMF, diagnostics, decompose_events);
  if (!decomposed.decomposition) {
    outcome.error = std::move(decomposed.error);
    return outcome;
  }
  const Decomposition& decomposition = *decomposed.decomposition;
  if (events.decomposed) events.decomposed(decomposition);

  outcome.output = decomposition.residue;
  WalkEvents walk_events;
  walk_events.window = events.window;
  walk_events.every_exponent = events.every_exponent;
  const WalkTotals totals =
      WalkWindows(RowsOf(decomposition.imfs), Hurst_threshold, outcome.output, walk_events);
  if (events.finished) events.finished(totals);
  return outcome;
}

}  // namespace vardel::detail
