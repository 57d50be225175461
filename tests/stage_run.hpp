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

inline vardel::Result<std::vector<double>> RunStage(std::span<const double> signal, int32_t num_IMF,
                                                    double Hurst_threshold,
                                                    const vardel::EventSink& diagnostics,
                                                    const StageEvents& events) {
  if (vardel::Result<bool> room = CheckOneWindow(static_cast<int64_t>(signal.size())); !room) {
    return room.error();
  }

  DecomposeEvents decompose_events;
  decompose_events.decomposing = events.decomposing;
  decompose_events.sifting = events.sifting;
  vardel::Result<Decomposition> decomposed =
      Decompose(signal, num_IMF, diagnostics, decompose_events);
  if (!decomposed) return decomposed.error();
  const Decomposition& decomposition = *decomposed;
  if (events.decomposed) events.decomposed(decomposition);

  std::vector<double> output = decomposition.residue;
  WalkEvents walk_events;
  walk_events.window = events.window;
  walk_events.every_exponent = events.every_exponent;
  const WalkTotals totals =
      WalkWindows(RowsOf(decomposition.imfs), Hurst_threshold, output, walk_events);
  if (events.finished) events.finished(totals);
  return output;
}

}  // namespace vardel::detail
