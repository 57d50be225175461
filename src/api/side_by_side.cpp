// The channel runner of include/vardel/channels.hpp, on the decomposer's
// thread teams.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "system/threads.hpp"
#include "vardel/channels.hpp"

namespace vardel {

int32_t RunSideBySide(int32_t channels, int32_t threads, int32_t at_once,
                      const std::function<bool(int32_t channel, int32_t threads)>& body,
                      const std::function<bool()>& watch) {
  if (channels <= 0) return -1;
  const detail::SideBySide split =
      detail::ShareThreads(channels, detail::ThreadCount(threads), at_once);
  std::atomic<int32_t> next{0};
  std::atomic<bool> stop{false};
  bool watch_stopped = false;  // the calling thread's alone
  // The lowest failing channel so far; `channels` while none has failed.
  std::atomic<int32_t> first_failed{channels};
  // The other slots that have run out of channels, for the caller's watch.
  std::mutex done_mutex;
  std::condition_variable done_changed;
  int32_t others_done = 0;
  detail::Team team;
  team.run(split.at_once, [&](int32_t slot, int32_t slots) {
    // Counted on every way out of the loop, a body's exception included.
    struct Leaving {
      int32_t slot;
      std::mutex& mutex;
      std::condition_variable& changed;
      int32_t& done;
      ~Leaving() {
        if (slot == 0) return;
        const std::lock_guard lock(mutex);
        ++done;
        changed.notify_all();
      }
    } leaving{slot, done_mutex, done_changed, others_done};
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
        while (c < seen && !first_failed.compare_exchange_weak(seen, c)) {
        }
      }
    }
    if (slot != 0 || !watch) return;
    std::unique_lock lock(done_mutex);
    while (others_done < slots - 1) {
      if (!watch_stopped) {
        lock.unlock();
        if (!watch()) {
          watch_stopped = true;
          stop.store(true);
        }
        lock.lock();
      }
      done_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  });
  const int32_t first = first_failed.load();
  if (first < channels) return first;
  return watch_stopped ? channels : -1;
}

}  // namespace vardel
