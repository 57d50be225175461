// The channels of a file side by side: the one rule by which Process,
// Sweep and the programs run them (as many at a time as the thread budget
// and the memory allow, each on its share of the threads, started in
// channel order, the first failure in channel order the run's), the one
// rule by which what they report comes out in channel order, and the steps
// a program adds to each channel of Process for its own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vardel/vardel.hpp"

namespace vardel {

// Runs body(channel, threads) for channels 0 .. channels-1, where `threads`
// is the channel's share of the budget `threads` (0: OMP_NUM_THREADS or the
// OpenMP default) with at most `at_once` channels running together (the
// channels the memory holds at once, ChannelsAtOnce). A body returns
// whether its channel went well. Channels start in channel order and none
// starts once one has failed, so every channel before the first failing one
// runs to its end on any thread count. Returns that first failing channel,
// or -1. A body's exception stops new channels too and is rethrown once
// every running channel has returned.
//
// With a `watch`, the calling thread, once it has no channel of its own left
// to run, asks it about every 20 ms until the other channels have returned:
// a caller's cancellation that only its own thread can see (a Python
// signal) is still seen while the last channels run on other threads.
// False stops new channels; the running ones stop as the watch's answer
// reaches them (through their own polls). When it said false and no channel
// failed, `channels` is returned.
int32_t RunSideBySide(int32_t channels, int32_t threads, int32_t at_once,
                      const std::function<bool(int32_t channel, int32_t threads)>& body,
                      const std::function<bool()>& watch = {});

// The same, each body returning its channel's failure (nothing when it
// went well): the failure of the first failing channel in channel order,
// or `when_stopped` when the watch stopped the run and none failed.
template <typename Failure, typename Body>
std::optional<Failure> EachChannel(int32_t channels, int32_t threads, int32_t at_once, Body&& body,
                                   const std::function<bool()>& watch = {},
                                   std::optional<Failure> when_stopped = std::nullopt) {
  std::vector<std::optional<Failure>> failures(
      static_cast<std::size_t>(channels > 0 ? channels : 0));
  const int32_t first = RunSideBySide(
      channels, threads, at_once,
      [&](int32_t c, int32_t share) {
        std::optional<Failure>& failure = failures[static_cast<std::size_t>(c)];
        failure = body(c, share);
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
        then_(static_cast<std::size_t>(channels)) {}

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
    finish(c, [ok] { return ok; });
  }

  // The same, with `then` deciding: it runs once channel c's items are
  // handed on, in channel order and under the lock that orders the items
  // (so that what it writes elsewhere keeps that order too); false stops
  // everything after it, whose items are then dropped.
  void finish(int32_t c, std::function<bool()> then) {
    const std::lock_guard lock(mutex_);
    then_[static_cast<std::size_t>(c)] = std::move(then);
    const auto channels = static_cast<int32_t>(then_.size());
    while (current_ >= 0 && current_ < channels && then_[static_cast<std::size_t>(current_)]) {
      if (!then_[static_cast<std::size_t>(current_)]()) {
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

  // Runs `f` under the same lock when channel c's items are the ones
  // passing at once (a live status line follows that channel alone).
  template <typename F>
  void if_current(int32_t c, F&& f) {
    const std::lock_guard lock(mutex_);
    if (c == current_) f();
  }

 private:
  std::function<void(const Item&)> deliver_;
  std::mutex mutex_;
  int32_t current_ = 0;  // the first unfinished channel; -1 once stopped
  std::vector<std::vector<Item>> waiting_;
  std::vector<std::function<bool()>> then_;  // empty: the channel is still running
};

// What a program adds to each channel of Process, for its own texts as the
// channel goes. Each step runs on the thread that runs the channel; with
// the channels side by side, a program that prints puts the texts in
// channel order itself (InChannelOrder).
struct ChannelSteps {
  // Before the channel is decomposed, with the options Process made for it
  // (threads, dither and channel; a progress that asks keep_going) to add
  // to: the decomposition's progress, events, started and scratch_folder;
  // the walk's window. The walk's other options are those given to Process.
  std::function<void(int32_t channel, DecomposeOptions& decompose, ChooseOptions& choose)> prepare;
  // Once the channel is decomposed, before its windows are walked.
  std::function<void(int32_t channel, const Decomposition& decomposition)> decomposed;
  // Once the channel is done: its choice, or null when it failed (its
  // error is the run's when no channel before it failed).
  std::function<void(int32_t channel, const Choice* choice)> finished;
  // False: Processed holds the output alone. Each channel is decomposed
  // without keeping its input (its copy becomes the residue) and its
  // decomposition and choice are dropped once its output is in place, so
  // that only the channels running at once hold a decomposition.
  bool keep = true;
};

// Process with `steps` on each channel; the same bits. The second form
// takes the caller's signal over: its storage is given back once the
// channels are split, and each channel's own becomes its decomposition's
// (and then its output's), so that no more than one copy of the signal is
// held while the channels run.
Result<Processed> Process(std::span<const double> interleaved, int32_t channels, int32_t num_imf,
                          double threshold, const ChooseOptions& options, const Dither& dither,
                          const ChannelSteps& steps);
Result<Processed> Process(std::vector<double>&& interleaved, int32_t channels, int32_t num_imf,
                          double threshold, const ChooseOptions& options, const Dither& dither,
                          const ChannelSteps& steps);

}  // namespace vardel
