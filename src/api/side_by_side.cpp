/*
 * Hands out channel numbers from one shared counter to a team of threads until a body fails or
 * throws, and keeps the lowest failing channel, because a later channel can fail while an earlier
 * one is still running.
 */
#include "api/side_by_side.hpp"

#include <atomic>

#include "emd_estimator/threads.hpp"

namespace vardel::detail {

int32_t RunSideBySide(int32_t channels, int32_t requested, int32_t fit,
                      const std::function<bool(int32_t channel, int32_t threads)>& body) {
  if (channels <= 0) return -1;
  const SideBySide split = ShareThreads(channels, ThreadCount(requested), fit);
  std::atomic<int32_t> next{0};
  std::atomic<bool> stop{false};
  // The lowest failing channel so far; `channels` while none has failed.
  std::atomic<int32_t> first_failed{channels};
  Team team;
  team.run(split.at_once, [&](int32_t slot, int32_t) {
    for (int32_t c = 0; !stop.load() && (c = next.fetch_add(1)) < channels;) {
      bool went_well = false;
      try {
        went_well = body(c, split.share(slot));
      } catch (...) {
        stop.store(true);
        throw;
      }
      if (!went_well) {
        stop.store(true);
        int32_t seen = first_failed.load();
        // A failed exchange reloads `seen`, so the loop ends once c is stored or a lower channel
        // is there: 1 replaces 3, but 5 does not.
        while (c < seen && !first_failed.compare_exchange_weak(seen, c)) {
        }
      }
    }
  });
  const int32_t first = first_failed.load();
  return first < channels ? first : -1;
}

}  // namespace vardel::detail
