// The one rule by which every front-end runs the channels of a file: side by
// side, as many at a time as the thread budget and the memory allow, each on
// its share of the threads, started in channel order; each channel's failure
// is kept and the first one in channel order is the run's, so what a run
// reports does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vardel::detail {

// Runs body(channel, threads) for channels 0 .. channels-1, where `threads`
// is the channel's share of ThreadCount(requested) (ShareThreads with `fit`,
// the channels the memory holds at once). A body returns whether its
// channel went well. Channels start in channel order and none starts once
// one has failed, so every channel before the first failing one runs to its
// end on any thread count. Returns that first failing channel, or -1. A
// body's exception stops new channels too and is rethrown once every
// running channel has returned.
//
// With a `watch`, the calling thread, once it has no channel of its own left
// to run, asks it about every 20 ms until the other channels have returned:
// a caller's cancellation that only its own thread can see (a Python
// signal) is still seen while the last channels run on other threads.
// False stops new channels; the running ones stop as the watch's answer
// reaches them (through their own polls). When it said false and no channel
// failed, `channels` is returned.
int32_t RunSideBySide(int32_t channels, int32_t requested, int32_t fit,
                      const std::function<bool(int32_t channel, int32_t threads)>& body,
                      const std::function<bool()>& watch = {});

// The same, each body returning its channel's failure (nothing when it
// went well): the failure of the first failing channel in channel order,
// or `when_stopped` when the watch stopped the run and none failed.
template <typename Failure, typename Body>
std::optional<Failure> EachChannel(int32_t channels, int32_t requested, int32_t fit, Body&& body,
                                   const std::function<bool()>& watch = {},
                                   std::optional<Failure> when_stopped = std::nullopt) {
  std::vector<std::optional<Failure>> failures(
      static_cast<std::size_t>(channels > 0 ? channels : 0));
  const int32_t first = RunSideBySide(
      channels, requested, fit,
      [&](int32_t c, int32_t threads) {
        std::optional<Failure>& failure = failures[static_cast<std::size_t>(c)];
        failure = body(c, threads);
        return !failure.has_value();
      },
      watch);
  if (first < 0) return std::nullopt;
  if (first >= channels) return when_stopped;
  return std::move(failures[static_cast<std::size_t>(first)]);
}

// What channels running side by side report as they go, handed on in
// channel order as if they had run one after another: the first unfinished
// channel's items pass at once, the others' wait until every channel
// before theirs has finished. Items pass one at a time, under one lock.
template <typename Item>
class InChannelOrder {
 public:
  InChannelOrder(int32_t channels, std::function<void(const Item&)> deliver)
      : deliver_(std::move(deliver)),
        waiting_(static_cast<std::size_t>(channels)),
        finished_(static_cast<std::size_t>(channels), 0) {}

  void report(int32_t c, Item item) {
    const std::lock_guard lock(mutex_);
    if (c == current_) {
      if (deliver_) deliver_(item);
    } else if (current_ >= 0) {
      waiting_[static_cast<std::size_t>(c)].push_back(std::move(item));
    }
  }

  // Channel c reports nothing more; after a channel that did not go well
  // (`ok` false) nothing is handed on.
  void finish(int32_t c, bool ok) {
    const std::lock_guard lock(mutex_);
    finished_[static_cast<std::size_t>(c)] = ok ? 1 : 2;
    const auto channels = static_cast<int32_t>(finished_.size());
    while (current_ >= 0 && current_ < channels && finished_[static_cast<std::size_t>(current_)]) {
      if (finished_[static_cast<std::size_t>(current_)] == 2) {
        current_ = -1;
        break;
      }
      ++current_;
      if (current_ < channels) {
        std::vector<Item>& items = waiting_[static_cast<std::size_t>(current_)];
        for (const Item& item : items) {
          if (deliver_) deliver_(item);
        }
        items = std::vector<Item>();
      }
    }
  }

 private:
  std::function<void(const Item&)> deliver_;
  std::mutex mutex_;
  int32_t current_ = 0;  // the first unfinished channel; -1 once stopped
  std::vector<std::vector<Item>> waiting_;
  std::vector<uint8_t> finished_;  // 0: running, 1: went well, 2: failed
};

}  // namespace vardel::detail
