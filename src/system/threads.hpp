// Thread counts and the team of threads the parallel passes run on: the one
// rule that turns a caller's request into a count (every pass and every
// program asks it), never more threads than the CPUs this process may use,
// and waits that spin for a short, measured bound and then sleep, so that
// other programs on the same cores lose no time to threads that only wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vardel::detail {

// CPUs a cgroup v2 `cpu.max` text ("max 100000", "150000 100000") allows,
// rounded up; nullopt when it sets no limit or cannot be read.
std::optional<int32_t> CpusOfCpuMax(std::string_view cpu_max);
// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts
// (a quota of -1: no limit).
std::optional<int32_t> CpusOfCfsQuota(std::string_view quota_us, std::string_view period_us);

// The CPUs this process may run on: those of its affinity mask, fewer when
// its cgroup's CPU quota (cgroup v2 `cpu.max`, or v1
// `cpu.cfs_quota_us` / `cpu.cfs_period_us`, of its cgroup and every parent)
// allows less. Read once per process; at least 1.
int32_t UsableCpus();

// The threads a run may use: `requested` when it is 1 or more, else the
// OpenMP default (OMP_NUM_THREADS, or every processor), never more than
// UsableCpus(). Every thread count from a user goes through here, so a
// count of 99999 becomes the machine's. Any count gives the same bits.
int32_t ThreadCount(int32_t requested = 0);

// A team of threads that run one body together, the calling thread being
// thread 0. Helper threads are started when first needed and kept until the
// team goes; between runs, and at a barrier, a waiting thread spins for at
// most WaitSpinNanoseconds() and then sleeps in std::atomic::wait until
// woken, so it never holds a processor that other work could use for longer
// than that.
// The helpers block every signal: handlers run on the threads that own them.
// A team runs one body at a time, from one thread.
class Team {
 public:
  Team();
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Calls body(index, threads) for index 0 .. threads-1, each on a thread of
  // its own (index 0 on the caller's), and returns when all have returned.
  // `threads` is `count`, or fewer when the system refuses more threads, so
  // a body splits its work by the `threads` it is given. A count of 1 or
  // less calls body(0, 1) here and starts nothing. The first exception a
  // body throws is rethrown here once all have returned (a body that waits
  // at the barrier must not throw).
  template <typename Body>
  void run(int32_t count, Body&& body) {
    if (count <= 1) {
      count_ = 1;  // the barrier then returns at once
      body(int32_t{0}, int32_t{1});
      return;
    }
    run_erased(
        count,
        [](void* b, int32_t index, int32_t threads) { (*static_cast<Body*>(b))(index, threads); },
        &body);
  }

  // Inside a body of run: returns once every thread of the run has called it.
  void barrier();

 private:
  using Call = void (*)(void*, int32_t, int32_t);
  struct Helper;
  void run_erased(int32_t count, Call call, void* body);
  void serve(Helper& helper, int32_t index);
  void finish_one();
  void body_failed();

  std::vector<std::unique_ptr<Helper>> helpers_;
  Call call_ = nullptr;
  void* body_ = nullptr;
  int32_t count_ = 0;
  alignas(64) std::atomic<int32_t> remaining_{0};
  alignas(64) std::atomic<int32_t> arrived_{0};
  std::atomic<uint32_t> phase_{0};
  alignas(64) std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
};

// How long a waiting thread spins before it sleeps: VARDEL_SPIN_NS when set
// (a count of nanoseconds, for measuring), else the measured default.
int64_t WaitSpinNanoseconds();

// Whether a repeated step (one sifting iteration) runs split over threads or
// on one, chosen by timing both: the step is timed as it runs, the other way
// is tried now and then, and the faster way is kept. On an idle machine the
// split way wins where the work is large enough; where other programs hold
// the cores, a split step waits at its barriers for threads the system has
// descheduled and one thread wins. Both give the same bits, so the choice
// changes nothing but the time.
class SplitChoice {
 public:
  // Steps may use up to `most` threads (1: never split); when not `timed`,
  // every step uses them all.
  void reset(int32_t most, bool timed = true);
  // The threads for the next step; report its time to took().
  int32_t next();
  void took(int64_t nanoseconds);
  // The steps' cost changes (a new row): both ways are timed afresh.
  void forget();

 private:
  int32_t most_ = 1;
  bool timed_ = true;
  bool split_ = true;    // the way kept
  bool trying_ = false;  // the step under way is the other way
  int32_t until_trial_ = 0;
  int32_t spacing_ = 0;
  double time_[2] = {0.0, 0.0};  // recent step times, one thread and split; 0: unknown
};

// How `tasks` independent tasks (the channels of one file) share a budget of
// `threads`: side by side as many at a time as the budget, the tasks and
// `fit` (how many the memory holds at once, at least 1) allow, each on an
// equal share of the budget (the first ones one more when it does not
// divide).
struct SideBySide {
  int32_t at_once = 1;
  int32_t budget = 1;
  // The threads of slot `slot` (0 .. at_once-1).
  int32_t share(int32_t slot) const { return budget / at_once + (slot < budget % at_once ? 1 : 0); }
};
SideBySide ShareThreads(int32_t tasks, int32_t threads, int32_t fit);

}  // namespace vardel::detail
