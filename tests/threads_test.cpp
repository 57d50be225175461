// Thread counts, the team the parallel passes run on, the timed choice of
// the split, channels side by side: what the machine allows, every index
// run once, and the same bits and texts on every count.
#include "system/threads.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/side_by_side.hpp"
#include "bits.hpp"
#include "driver_support.hpp"
#include "file_safety/memory.hpp"
#include "programs/ordered_console.hpp"
#include "signals.hpp"
#include "sound_fixture.hpp"
#include "vardel/vardel.hpp"

namespace {

namespace fs = std::filesystem;
using vardel_test::RunProcess;
using vardel_test::TempDir;

// Each row is the text of one cgroup file, quota before period, and the CPU count it stands for. A
// fraction rounds up: 150000 / 100000 = 1.5 gives 2, and 1 / 100000 still gives 1, so a tiny quota
// does not end up as zero threads. "max", empty text, text without numbers and a zero quota give
// no count.
TEST(CpuQuota, CgroupTextsGiveWholeCpusRoundedUp) {
  struct Case {
    const char* cpu_max;
    std::optional<int32_t> cpus;
  };
  for (const Case& c : std::vector<Case>{{"max 100000\n", std::nullopt},
                                         {"150000 100000\n", 2},
                                         {"400000 100000", 4},
                                         {"50000 100000\n", 1},
                                         {"1 100000\n", 1},
                                         {"", std::nullopt},
                                         {"garbage", std::nullopt},
                                         {"0 100000", std::nullopt}}) {
    SCOPED_TRACE(c.cpu_max);
    EXPECT_EQ(CpusOfCpuMax(c.cpu_max), c.cpus);
  }
  // The same rule where quota and period come as two separate texts: 250000 / 100000 = 2.5 gives
  // 3. A quota of -1 means no limit, and a zero period must give no count, since it cannot be
  // divided by.
  struct V1 {
    const char* quota;
    const char* period;
    std::optional<int32_t> cpus;
  };
  for (const V1& c : std::vector<V1>{{"-1\n", "100000\n", std::nullopt},
                                     {"250000\n", "100000\n", 3},
                                     {"100000", "100000", 1},
                                     {"", "100000", std::nullopt},
                                     {"100000", "0", std::nullopt}}) {
    SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
    EXPECT_EQ(CpusOfCfsQuota(c.quota, c.period), c.cpus);
  }
}

TEST(ThreadCount, NeverMoreThanTheCpusThisProcessMayUse) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(UsableCpus(), 1);
  // The affinity mask is an upper bound only, so a smaller result passes too.
  EXPECT_LE(UsableCpus(), CPU_COUNT(&set));
  // Requests above the machine come down to exactly UsableCpus(), up to the largest int32_t, where
  // any arithmetic on the request could overflow.
  for (const int32_t asked : {99999, 50000, INT32_MAX}) EXPECT_EQ(ThreadCount(asked), UsableCpus());
  EXPECT_EQ(ThreadCount(1), 1);
  // ThreadCount(0) takes its count from OpenMP's setting, which outlives this test. It is saved
  // here and put back at the end, so that later tests in the same process start from the same
  // value.
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);  // as OMP_NUM_THREADS=1
  EXPECT_EQ(ThreadCount(0), 1);
  omp_set_num_threads(99999);
  EXPECT_EQ(ThreadCount(0), UsableCpus());
  omp_set_num_threads(before);
}

// The number at once is the smallest of tasks, threads and fit, but at least 1: with fit 0 one
// task still runs, on all 8 threads. The shares add up to the thread count, and the first slots
// take what is left over: 8 threads over 3 tasks give 3, 3, 2.
TEST(ThreadCount, SharedAmongTasksSideBySide) {
  struct Case {
    int32_t tasks, threads, fit;
    int32_t at_once;
    std::vector<int32_t> shares;
  };
  for (const Case& c : std::vector<Case>{{8, 4, 8, 4, {1, 1, 1, 1}},
                                         {8, 3, 8, 3, {1, 1, 1}},
                                         {2, 8, 8, 2, {4, 4}},
                                         {3, 8, 8, 3, {3, 3, 2}},
                                         {8, 8, 2, 2, {4, 4}},
                                         {1, 8, 1, 1, {8}},
                                         {8, 1, 8, 1, {1}},
                                         {4, 8, 0, 1, {8}}}) {
    SCOPED_TRACE(std::to_string(c.tasks) + " tasks, " + std::to_string(c.threads) + " threads, " +
                 std::to_string(c.fit) + " fit");
    const SideBySide split = ShareThreads(c.tasks, c.threads, c.fit);
    // A wrong count ends the test here, because the vector below is sized by at_once and each slot
    // is asked for its share.
    ASSERT_EQ(split.at_once, c.at_once);
    std::vector<int32_t> shares(static_cast<std::size_t>(split.at_once));
    for (int32_t slot = 0; slot < split.at_once; ++slot) {
      shares[static_cast<std::size_t>(slot)] = split.share(slot);
    }
    EXPECT_EQ(shares, c.shares);
  }
}

// The memory limits are given as multiples of what one decomposition needs, so the expected counts
// hold whatever that size is. Room for 3.5 gives 3, room for 100 stays at the 8 asked for, and
// room for half of one still gives 1, so that the work can go on. Without a known limit memory
// holds nothing back.
TEST(ThreadCount, ChannelsSideBySideWithinTheMemory) {
  const double one = DecompositionBytes(6, 100000);
  EXPECT_EQ(ChannelsThatFit(6, 100000, 8, std::nullopt), 8);
  EXPECT_EQ(ChannelsThatFit(6, 100000, 8, 100.0 * one), 8);
  EXPECT_EQ(ChannelsThatFit(6, 100000, 8, 3.5 * one), 3);
  EXPECT_EQ(ChannelsThatFit(6, 100000, 8, 0.5 * one), 1);
}

// The one rule under Process's count and Sweep's: what every channel holds
// comes off the memory first, the rest is shared out by the work of one.
TEST(ThreadCount, ChannelsThatFitBesideWhatEachHolds) {
  struct Case {
    double work;
    double held;
    int32_t channels;
    std::optional<double> available;
    int32_t fit;
  };
  for (const Case& c : std::vector<Case>{
           {10.0, 0.0, 8, std::nullopt, 8},  // memory not known: all
           {0.0, 5.0, 8, 100.0, 8},          // no work: all
           {10.0, 0.0, 8, 35.0, 3},
           {10.0, 5.0, 4, 50.0, 3},    // (50 - 4 × 5) / 10
           {10.0, 5.0, 4, 25.0, 1},    // less than the holdings: still one
           {10.0, 0.0, 4, 1000.0, 4},  // never more than the channels
           {10.0, 0.0, 0, 1000.0, 1},  // a file has one channel at least
       }) {
    EXPECT_EQ(ChannelsThatFitBeside(c.work, c.held, c.channels, c.available), c.fit)
        << c.work << " " << c.held << " " << c.channels;
  }
}

// The failure a run reports is its first failing channel's in channel
// order, never the first in time: channel 5 fails at once, channel 2 only
// after a while, and side by side channel 5 fails first.
TEST(SideBySide, TheFirstFailureInChannelOrderOnEveryCount) {
  for (const int32_t threads : {1, 3, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // The elements start at 0, which below means that the channel did not run. They are atomic
    // because the bodies may run on different threads.
    std::vector<std::atomic<int32_t>> ran(8);
    std::vector<std::atomic<int32_t>> shares(8);
    const std::optional<std::string> failure = EachChannel<std::string>(
        8, threads, 8, [&](int32_t c, int32_t share) -> std::optional<std::string> {
          ran[static_cast<std::size_t>(c)] = 1;
          shares[static_cast<std::size_t>(c)] = share;
          if (c == 2) {
            // The sleep gives channel 5 time to fail while channel 2 is still busy, when there are
            // threads enough to reach it.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return "channel 2";
          }
          if (c == 5) return "channel 5";
          return std::nullopt;
        });
    EXPECT_EQ(failure, std::optional<std::string>("channel 2"));
    // Channels 0 to 2 must have run on every count: leaving one out could hide an earlier failure.
    // Whether 3 to 7 ran depends on timing, so nothing is asked of them when several threads are
    // at work.
    for (int32_t c = 0; c <= 2; ++c) EXPECT_EQ(ran[static_cast<std::size_t>(c)], 1) << c;
    // Built from the same numbers as the EachChannel call, after the cap to the machine, so that
    // the bounds below also hold where fewer than 8 CPUs are usable.
    const SideBySide split = ShareThreads(8, ThreadCount(threads), 8);
    for (int32_t c = 0; c < 8; ++c) {
      // A channel that did not run has left its share at 0, which would fail the lower bound.
      if (ran[static_cast<std::size_t>(c)] == 0) continue;
      // Each channel on its share: the budget over the channels at once.
      EXPECT_GE(shares[static_cast<std::size_t>(c)], split.budget / split.at_once) << c;
      EXPECT_LE(shares[static_cast<std::size_t>(c)], split.budget / split.at_once + 1) << c;
    }
    if (ThreadCount(threads) == 1) {
      // One after another: nothing starts after the failing channel.
      for (int32_t c = 3; c < 8; ++c) EXPECT_EQ(ran[static_cast<std::size_t>(c)], 0) << c;
    }
  }
  // Two channels on a budget of four share it; memory for one runs them
  // one after another, each on the whole budget.
  if (ThreadCount(4) == 4) {
    // The exact shares need four usable CPUs, hence the condition above. With room for 2 each
    // channel gets 4 / 2 = 2 threads; with room for 1 they take turns and each gets 4.
    for (const auto& [fit, share] : std::vector<std::pair<int32_t, int32_t>>{{2, 2}, {1, 4}}) {
      std::vector<int32_t> seen(2);
      EXPECT_FALSE(EachChannel<int>(2, 4, fit, [&](int32_t c, int32_t threads) {
        // A plain vector is enough, as each channel writes only its own element.
        seen[static_cast<std::size_t>(c)] = threads;
        return std::optional<int>();
      }));
      EXPECT_EQ(seen, (std::vector<int32_t>{share, share})) << "fit " << fit;
    }
  }
  // A body's exception reaches the caller, and nothing starts after it.
  std::atomic<int32_t> started{0};
  // One thread makes the count exact: channel 0 returns, channel 1 throws, and 2 to 7 must not
  // start, so `started` ends at 2. Side by side, others could already be under way.
  EXPECT_THROW(RunSideBySide(8, 1, 8,
                             [&](int32_t c, int32_t) {
                               ++started;
                               if (c == 1) throw std::runtime_error("channel 1");
                               return true;
                             }),
               std::runtime_error);
  EXPECT_EQ(started, 2);
}

TEST(SideBySide, ReportsComeOutInChannelOrder) {
  std::vector<std::string> out;
  {
    InChannelOrder<std::string> order(3, [&](const std::string& item) { out.push_back(item); });
    // Channel 2 has to wait for 0 and 1, so its item is held. Channel 0 is first in line and its
    // item goes straight to the sink.
    order.report(2, "two");
    order.report(0, "zero");
    EXPECT_EQ(out, (std::vector<std::string>{"zero"}));
    order.report(1, "one");
    // Finishing early releases nothing: "two" stays held until 0 and 1 are finished as well. Once
    // 0 finishes, it is channel 1's turn, and "one" comes before "one again".
    order.finish(2, true);
    order.finish(0, true);
    order.report(1, "one again");
    order.finish(1, true);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"zero", "one", "one again", "two"}));
  // After a channel that failed nothing is handed on.
  out.clear();
  InChannelOrder<std::string> order(3, [&](const std::string& item) { out.push_back(item); });
  order.report(2, "two");
  order.finish(2, true);
  order.report(1, "one");
  // The failure counts only when channel 1's turn comes. Channel 0's later report and channel 1's
  // own item are still handed on, while "two" is dropped although channel 2 finished successfully
  // before.
  order.finish(1, false);
  order.report(0, "zero");
  order.finish(0, true);
  EXPECT_EQ(out, (std::vector<std::string>{"zero", "one"}));
}

// A channel's `then` runs once its items are out, in channel order, and
// its false stops everything after it; if_current follows the channel
// whose items pass at once.
TEST(SideBySide, ThenRunsInChannelOrderAndItsFalseStops) {
  std::vector<std::string> out;
  InChannelOrder<std::string> order(3, [&](const std::string& item) { out.push_back(item); });
  const auto then = [&](const char* said, bool ok) {
    return [&out, said, ok] {
      out.emplace_back(said);
      return ok;
    };
  };
  order.report(1, "one");
  order.finish(1, then("then one", false));
  order.report(2, "two");
  order.finish(2, then("then two", true));
  std::vector<int32_t> current;
  for (int32_t c = 0; c < 3; ++c) order.if_current(c, [&, c] { current.push_back(c); });
  EXPECT_EQ(current, std::vector<int32_t>{0});
  EXPECT_TRUE(out.empty());
  order.report(0, "zero");
  order.finish(0, then("then zero", true));
  EXPECT_EQ(out, (std::vector<std::string>{"zero", "then zero", "one", "then one"}));
  for (int32_t c = 0; c < 3; ++c) order.if_current(c, [&, c] { current.push_back(c); });
  EXPECT_EQ(current, std::vector<int32_t>{0});  // stopped: none is current
}

// Process with a program's steps: the same bits on every thread count, each
// channel's steps in order on its own thread, and a channel that fails
// heard as failed, every channel before it run to its end.
TEST(SideBySide, ProcessStepsOnEachChannel) {
  vardel_test::Random random(5);
  std::vector<double> interleaved(std::size_t{3} * 6000);
  for (double& v : interleaved) v = random.Gaussian();
  const vardel::Result<vardel::Processed> plain = vardel::Process(interleaved, 3, 6, 0.5);
  ASSERT_TRUE(plain.ok());
  for (const int32_t threads : {1, 3, 8}) {
    for (const int32_t failing : {-1, 1}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", failing " + std::to_string(failing));
      std::vector<std::string> steps(3);
      std::vector<int32_t> cut_windows(3, -1);
      vardel::ChannelSteps hooks;
      hooks.keep = false;
      hooks.prepare = [&](int32_t c, vardel::DecomposeOptions& decompose,
                          vardel::ChooseOptions& choose) {
        steps[static_cast<std::size_t>(c)] += "prepare ";
        EXPECT_EQ(decompose.channel, c);
        EXPECT_FALSE(decompose.keep_input);
        if (c == failing) decompose.progress = [](int32_t, int32_t, int32_t) { return false; };
        choose.window = [&steps, c](const vardel::WindowReport& window) {
          if (window.index == 0) steps[static_cast<std::size_t>(c)] += "window ";
        };
      };
      hooks.decomposed = [&](int32_t c, const vardel::Decomposition& d) {
        steps[static_cast<std::size_t>(c)] += "decomposed ";
        EXPECT_TRUE(d.input().empty());
      };
      hooks.finished = [&](int32_t c, const vardel::Choice* choice) {
        steps[static_cast<std::size_t>(c)] += choice != nullptr ? "finished" : "failed";
        if (choice != nullptr) cut_windows[static_cast<std::size_t>(c)] = choice->windows;
      };
      vardel::ChooseOptions options;
      options.threads = threads;
      const vardel::Result<vardel::Processed> processed =
          vardel::Process(interleaved, 3, 6, 0.5, options, {}, hooks);
      if (failing < 0) {
        ASSERT_TRUE(processed.ok());
        EXPECT_TRUE(vardel_test::BitsEqual(plain->output, processed->output));
        EXPECT_TRUE(processed->decompositions.empty());
        EXPECT_TRUE(processed->choices.empty());
        for (int32_t c = 0; c < 3; ++c) {
          EXPECT_EQ(steps[static_cast<std::size_t>(c)], "prepare decomposed window finished");
          EXPECT_EQ(cut_windows[static_cast<std::size_t>(c)], plain->choices[0].windows);
        }
        // The form that takes the signal over: the same bits, the signal
        // given back; keeping everything, the same choices too.
        std::vector<double> taken = interleaved;
        hooks.keep = true;
        hooks.prepare = nullptr;
        hooks.decomposed = nullptr;
        const vardel::Result<vardel::Processed> owned =
            vardel::Process(std::move(taken), 3, 6, 0.5, options, {}, hooks);
        ASSERT_TRUE(owned.ok());
        // NOLINTNEXTLINE(bugprone-use-after-move): what the move leaves is the point
        EXPECT_TRUE(taken.empty());
        EXPECT_TRUE(vardel_test::BitsEqual(plain->output, owned->output));
        ASSERT_EQ(owned->choices.size(), 3u);
        for (std::size_t c = 0; c < 3; ++c) {
          EXPECT_TRUE(vardel_test::BitsEqual(plain->choices[c].output, owned->choices[c].output));
          EXPECT_FALSE(owned->decompositions[c].input().empty());
        }
      } else {
        ASSERT_FALSE(processed.ok());
        EXPECT_EQ(processed.error().kind, vardel::ErrorKind::cancelled);
        EXPECT_EQ(steps[0], "prepare decomposed window finished");
        EXPECT_EQ(steps[1], "prepare failed");
      }
    }
  }
}

TEST(Team, EveryIndexRunsOnceAndTheBarrierHoldsEveryoneBack) {
  Team team;
  // One team serves counts that grow and shrink, so a run must neither miss newly needed threads
  // nor let those left from a larger run take part in a smaller one.
  for (const int32_t count : {1, 2, 5, 16, 3, 16}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int32_t>> ran(static_cast<std::size_t>(count));
    std::atomic<int32_t> first_phase{0};
    // Counts the threads that got past the barrier before everyone had arrived. Failures are
    // gathered in atomics and checked by the caller once the runs are over.
    std::atomic<int32_t> early{0};
    std::atomic<int32_t> given{-1};
    for (int round = 0; round < 50; ++round) {
      // Resetting here relies on run() returning only when every index is done; a straggler from
      // the previous round would spoil the count.
      first_phase = 0;
      team.run(count, [&](int32_t index, int32_t threads) {
        given = threads;
        ran[static_cast<std::size_t>(index)].fetch_add(1);
        first_phase.fetch_add(1);
        team.barrier();
        // Each index adds itself before waiting, so whoever gets through must see the full count;
        // with 5 threads, a 4 here means the barrier let someone go too soon.
        if (first_phase.load() != threads) early.fetch_add(1);
        // A second wait within the same run shows that the barrier can be used again right after
        // it has opened.
        team.barrier();
      });
    }
    EXPECT_EQ(given.load(), count);
    // One call per index in each of 50 rounds: a skipped index would leave less than 50, one run
    // twice more.
    for (const auto& r : ran) EXPECT_EQ(r.load(), 50);
    EXPECT_EQ(early.load(), 0);
  }
}

// Threads that wait longer than the spin sleep, at the barrier and between
// runs, and every one of them is woken: one thread arrives late at each
// barrier, and the team stays idle between runs.
TEST(Team, SleepersAtTheBarrierAndBetweenRunsAreWoken) {
  Team team;
  const auto longer_than_the_spin =
      std::chrono::nanoseconds(WaitSpinNanoseconds()) + std::chrono::milliseconds(1);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int32_t> arrived{0};
    std::atomic<int32_t> early{0};
    std::atomic<int32_t> ran{0};
    team.run(5, [&](int32_t index, int32_t threads) {
      ran.fetch_add(1);
      if (index == round % threads) std::this_thread::sleep_for(longer_than_the_spin);
      arrived.fetch_add(1);
      team.barrier();
      if (arrived.load() != threads) early.fetch_add(1);
    });
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(early.load(), 0);
    std::this_thread::sleep_for(longer_than_the_spin);
  }
}

TEST(Team, AnExceptionReachesTheCaller) {
  Team team;
  EXPECT_THROW(team.run(4,
                        [](int32_t index, int32_t) {
                          if (index == 2) throw std::runtime_error("helper");
                        }),
               std::runtime_error);
  // The team still runs afterwards.
  std::atomic<int32_t> ran{0};
  // A run that ended in an exception must leave no state behind that blocks or shortens the next
  // one: all four indices have to run again.
  team.run(4, [&](int32_t, int32_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 4);
}

// Step times as a busy or an idle machine would give them: the choice
// follows the faster way, and tries the other one now and then.
TEST(SplitChoice, KeepsTheFasterWay) {
  struct Case {
    const char* what;
    int64_t one_thread_ns, split_ns;
    bool split_kept;
  };
  for (const Case& c : std::vector<Case>{{"idle: the split is faster", 1000, 600, true},
                                         {"busy: the split waits", 1000, 2500, false}}) {
    SCOPED_TRACE(c.what);
    SplitChoice choice;
    choice.reset(4);
    int32_t split_steps = 0;
    int32_t one_steps = 0;
    // Each step asks next() for a thread count and then reports with took() how long that step
    // lasted. The times are made up rather than measured, so the outcome does not depend on the
    // load of the machine running the test.
    for (int step = 0; step < 400; ++step) {
      const int32_t threads = choice.next();
      ASSERT_TRUE(threads == 1 || threads == 4);
      (threads == 4 ? split_steps : one_steps) += 1;
      choice.took(threads == 4 ? c.split_ns : c.one_thread_ns);
    }
    // More than 380 of 400 steps on the faster way leaves fewer than 20 for trying the other one,
    // and the check after this asks for at least one such try, without which a change in load
    // would go unnoticed.
    if (c.split_kept) {
      EXPECT_GT(split_steps, 380);
    } else {
      EXPECT_GT(one_steps, 380);
    }
    EXPECT_GT(std::min(split_steps, one_steps), 0);  // the other way was tried
  }
  // With a single thread there is nothing to choose between, so the answer is 1 before any time
  // has been reported.
  SplitChoice never;
  never.reset(1);
  EXPECT_EQ(never.next(), 1);
  SplitChoice untimed;
  // With false as second argument the times have no influence: a first step of 1 ns followed by
  // steps of 1000000 ns would look like a bad slowdown, yet the answer stays 4.
  untimed.reset(4, false);
  for (int step = 0; step < 20; ++step) {
    EXPECT_EQ(untimed.next(), 4);
    untimed.took(step == 0 ? 1 : 1000000);
  }
}

TEST(OrderedConsole, TextsComeOutInChannelOrder) {
  std::ostringstream out;
  // Declared outside the block because the callbacks given to finish() are kept and run later, and
  // they write to it through a reference.
  std::vector<int32_t> warned;
  {
    OrderedConsole consoles(out, 3);
    consoles.channel(2) << "two;";
    // The flush passes the text on at once, as channel 0 is first in line. Channel 2's text,
    // written before it, is still held.
    consoles.channel(0) << "zero;" << std::flush;
    EXPECT_EQ(out.str(), "zero;");
    consoles.channel(1) << "one;";
    // The callback runs when the channel's turn comes, not during this call: finish() is called
    // for 2, 0, 1, yet `warned` ends as 0, 1, 2.
    consoles.finish(2, [&] {
      warned.push_back(2);
      return true;
    });
    consoles.finish(0, [&] {
      warned.push_back(0);
      return true;
    });
    // Finishing channel 0 makes channel 1 the first in line, and its waiting text comes out
    // although it was neither flushed nor finished.
    EXPECT_EQ(out.str(), "zero;one;");
    consoles.channel(1) << "one again;";
    consoles.finish(1, [&] {
      warned.push_back(1);
      return true;
    });
  }
  EXPECT_EQ(out.str(), "zero;one;one again;two;");
  EXPECT_EQ(warned, (std::vector<int32_t>{0, 1, 2}));

  // A channel that stops the run: what comes after it is dropped.
  std::ostringstream stopped;
  OrderedConsole consoles(stopped, 3);
  consoles.channel(2) << "two;";
  consoles.finish(2, [] { return true; });
  consoles.channel(1) << "one;";
  // Returning false stops the output after this channel, once its turn has come. Its own text and
  // that of channel 0, written later, still appear; channel 2's is dropped even though it had
  // finished.
  consoles.finish(1, [] { return false; });
  consoles.channel(0) << "zero;";
  consoles.finish(0, [] { return true; });
  EXPECT_EQ(stopped.str(), "zero;one;");
}

// Channels unlike each other, so that a channel written in another's place
// would show.
std::vector<double> EightChannels(int32_t frames) {
  // The fixed seed gives every call with the same number of frames the same signal, so runs on
  // different thread counts can be compared byte for byte.
  std::mt19937_64 rng(8);
  std::normal_distribution<double> gauss(0.0, 0.05);
  std::vector<double> interleaved(static_cast<std::size_t>(frames) * 8);
  for (int32_t i = 0; i < frames; ++i) {
    for (int32_t c = 0; c < 8; ++c) {
      const double t = static_cast<double>(i);
      // Frame i of channel c lies at i * 8 + c. The slow sine has its own frequency in each
      // channel, the fast one its own phase, and the noise is drawn anew for each sample.
      interleaved[static_cast<std::size_t>(i) * 8 + static_cast<std::size_t>(c)] =
          0.3 * std::sin(0.002 * (c + 1) * t) + 0.2 * std::sin(0.05 * t + c) + gauss(rng);
    }
  }
  return interleaved;
}

// The sample bytes of a WAV file the program wrote, from its data chunk on
// (the PEAK chunk before it carries the time of writing).
std::string Samples(const fs::path& wav) {
  // The cut keeps the chunk's name and size along with the samples, so a different length shows as
  // well. Without a "data" chunk the whole text is returned.
  const std::string bytes = vardel_test::ReadText(wav);
  const std::size_t data = bytes.find("data");
  return data == std::string::npos ? bytes : bytes.substr(data);
}

// Empty when equal, else where the first difference lies.
std::string FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return {};
  // Both ends are passed because the sizes may differ: if one text is the beginning of the other,
  // the offset reported is the shorter size. "abc" and "abd" give sizes 3 and 3 and byte 2. A
  // failing check thus prints one line instead of two whole files.
  const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(at.first - a.begin());
}

// Sets OMP_NUM_THREADS for the programs started while the object lives and puts the former state
// back afterwards. The OpenMP runtime of this process reads the variable only at its own start, so
// the tests' own thread count does not follow it.
class ThreadsVariable {
 public:
  explicit ThreadsVariable(const std::string& value) {
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("OMP_NUM_THREADS")) old_ = old;
    ::setenv("OMP_NUM_THREADS", value.c_str(), 1);
  }
  ~ThreadsVariable() {
    // An empty optional means the variable was not set before, which is different from set to an
    // empty value, so it is removed rather than emptied.
    if (old_) {
      ::setenv("OMP_NUM_THREADS", old_->c_str(), 1);
    } else {
      ::unsetenv("OMP_NUM_THREADS");
    }
  }
  // A copy would restore the variable a second time, at the end of its own life.
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

// The whole program on an 8-channel file: the channels run side by side
// on 3 and 8 threads, one after another on 1, and the console text, the
// warnings and the output file are the same bytes on each.
TEST(ThreadCounts, EightChannelsGiveTheSameFileAndTextOnOneThreeAndEightThreads) {
  TempDir dir;
  vardel_test::WriteSoundFixture(dir / "in.wav", EightChannels(20000),
                                 {SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 8000, 8});
  std::string reference_out;
  std::string reference_err;
  std::string reference_file;
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const ThreadsVariable variable(threads);
    for (const char* verbose : {"on", "off"}) {
      SCOPED_TRACE(verbose);
      const vardel_test::ProcessResult run =
          RunProcess(VARDEL_BINARY, {"in.wav", "out.wav", "7", "0.5", verbose}, dir.path());
      ASSERT_EQ(run.status, 0) << run.err;
      const std::string file = Samples(dir / "out.wav");
      // "1" comes first in the list, so the reference is ready before any other count is compared.
      // It is taken from the verbose run, and the quiet runs on 3 and 8 threads are held to the
      // same samples: printing must not change the output.
      if (std::string(threads) == "1") {
        if (std::string(verbose) == "on") {
          reference_out = run.out;
          reference_err = run.err;
          reference_file = file;
        }
        continue;
      }
      if (std::string(verbose) == "on") {
        EXPECT_EQ(FirstDifference(run.out, reference_out), "");
        EXPECT_EQ(run.err, reference_err);
      }
      EXPECT_EQ(FirstDifference(file, reference_file), "");
    }
  }
}

// The library's whole job on eight channels: the channels side by side on
// 3 and 8 threads give every output bit and choice of one thread.
TEST(ThreadCounts, ProcessGivesTheSameBitsOnOneThreeAndEightThreads) {
  const std::vector<double> interleaved = EightChannels(12000);
  std::optional<vardel::Processed> reference;
  for (const int32_t threads : {1, 3, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    vardel::ChooseOptions options;
    options.threads = threads;
    vardel::Result<vardel::Processed> processed = vardel::Process(interleaved, 8, 7, 0.5, options);
    ASSERT_TRUE(processed) << vardel::Describe(processed.error());
    if (!reference) {
      // The first pass, on one thread, becomes the reference. `processed` is moved from here and
      // must not be read again, hence the `continue`.
      reference = std::move(*processed);
      continue;
    }
    EXPECT_TRUE(vardel_test::BitsEqual(reference->output, processed->output));
    // Checked with ASSERT because the loop below indexes the channels up to 7.
    ASSERT_EQ(processed->choices.size(), 8u);
    for (std::size_t c = 0; c < 8; ++c) {
      EXPECT_EQ(processed->choices[c].cut_imf, reference->choices[c].cut_imf) << c;
      EXPECT_TRUE(vardel_test::BitsEqual(reference->decompositions[c].imfs(),
                                         processed->decompositions[c].imfs()))
          << c;
      EXPECT_TRUE(vardel_test::BitsEqual(reference->decompositions[c].input(),
                                         processed->decompositions[c].input()))
          << c;
    }
  }
  // A stop asked for in the middle is the run's result on every count.
  for (const int32_t threads : {1, 3, 8}) {
    vardel::ChooseOptions options;
    options.threads = threads;
    std::atomic<int32_t> asked{0};
    // Says yes 49 times and no from the 50th question on, which falls in the middle of the work.
    // The counter is atomic because the question may come from several threads.
    options.keep_going = [&] { return ++asked < 50; };
    const vardel::Result<vardel::Processed> stopped =
        vardel::Process(interleaved, 8, 7, 0.5, options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, vardel::ErrorKind::cancelled) << threads;
  }
}

// vardel-sweep and vardel-inspect on an 8-channel file: every file they
// write, and their console texts, the same bytes on 1, 3 and 8 threads.
TEST(ThreadCounts, SweepAndInspectGiveTheSameFilesOnOneThreeAndEightThreads) {
  TempDir dir;
  vardel_test::WriteSoundFixture(dir / "in.wav", EightChannels(12000),
                                 {SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 8000, 8});
  std::map<std::string, std::string> reference;
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    // vardel-sweep is given its count by --threads, while vardel-inspect gets no such argument
    // below and depends on this variable.
    const ThreadsVariable variable(threads);
    // The output of the previous count is removed, so that a file which a run fails to write
    // cannot pass by being left over.
    fs::remove_all(dir / "grid");
    fs::remove_all(dir / "report");
    const vardel_test::ProcessResult sweep = RunProcess(
        VARDEL_SWEEP_BINARY,
        {"--num-imf", "5,7", "--threshold", "0.4,0.6", "--threads", threads, "in.wav", "grid"},
        dir.path());
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    const vardel_test::ProcessResult inspect =
        RunProcess(VARDEL_INSPECT_BINARY, {"in.wav", "7", "0.5", "report"}, dir.path());
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    std::map<std::string, std::string> files{{"sweep out", sweep.out},
                                             {"sweep err", sweep.err},
                                             {"inspect out", inspect.out},
                                             {"inspect err", inspect.err}};
    // Two values for --num-imf times two for --threshold make four files, each named after its
    // pair.
    for (const char* name : {"k5_t0.4.wav", "k5_t0.6.wav", "k7_t0.4.wav", "k7_t0.6.wav"}) {
      files[std::string("grid/") + name] = Samples(dir / "grid" / name);
    }
    files["grid/summary.csv"] = vardel_test::ReadText(dir / "grid" / "summary.csv");
    files["report/windows.csv"] = vardel_test::ReadText(dir / "report" / "windows.csv");
    // The file names count channels from 1, unlike the indices from 0 used by the library.
    for (int32_t c = 1; c <= 8; ++c) {
      const std::string name = "imfs_ch" + std::to_string(c) + ".wav";
      files["report/" + name] = Samples(dir / "report" / name);
    }
    // Only the first pass, on one thread, finds the map empty. Later passes build the same set of
    // names, so each lookup below finds its entry.
    if (reference.empty()) {
      reference = files;
      continue;
    }
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(FirstDifference(bytes, reference[name]), "") << name;
    }
  }
}

// Counts far beyond the machine are capped to it: no crash, no failed
// thread creation, the same output as one thread.
TEST(ThreadCounts, AnAbsurdCountIsCappedToTheMachine) {
  TempDir dir;
  vardel_test::WriteSoundFixture(dir / "in.wav", vardel_test::TestSignal(70000));
  std::string expected;
  for (const char* threads : {"1", "99999", "50000"}) {
    SCOPED_TRACE(threads);
    const ThreadsVariable variable(threads);
    const vardel_test::ProcessResult run =
        RunProcess(VARDEL_BINARY, {"in.wav", "out.wav", "6", "0.5", "off"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Capping the count is silent: even 99999 must leave standard error empty.
    EXPECT_EQ(run.err, "");
    const std::string file = Samples(dir / "out.wav");
    if (expected.empty()) {
      expected = file;
    } else {
      EXPECT_EQ(FirstDifference(file, expected), "");
    }
  }
  // The same cap by way of --threads, with the environment already restored. For 6 and 0.5 the
  // sweep's file must also hold the same samples as the main program's output above.
  const vardel_test::ProcessResult sweep = RunProcess(
      VARDEL_SWEEP_BINARY,
      {"--num-imf", "6", "--threshold", "0.5", "--threads", "99999", "in.wav", "grid"}, dir.path());
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_EQ(FirstDifference(Samples(dir / "grid" / "k6_t0.5.wav"), expected), "");
}

}  // namespace
