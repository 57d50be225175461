#include "system/threads.hpp"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "system/cgroup.hpp"

namespace vardel::detail {

namespace {

std::optional<int64_t> WholeNumber(std::string_view text) {
  std::istringstream in{std::string(text)};
  int64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::optional<int32_t> CpusOf(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const int64_t cpus = (quota + period - 1) / period;
  return static_cast<int32_t>(std::clamp<int64_t>(cpus, 1, INT32_MAX));
}

// The CPUs of the affinity mask, with a mask as large as the system needs.
int32_t AffinityCpus() {
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return std::max(count, 1);
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int32_t>(std::min<long>(online, INT32_MAX)) : 1;
}

// The least CPU quota of this process's cgroup and its parents, when any
// sets one. The cgroup's folder is looked for at its path under the mount
// and, inside a cgroup namespace, at the mount itself.
std::optional<int32_t> QuotaCpus() {
  std::optional<int32_t> least;
  const auto take = [&](std::optional<int32_t> cpus) {
    if (cpus && (!least || *cpus < *least)) least = cpus;
  };
  for (const CgroupLine& line : OwnCgroupLines()) {
    if (line.unified()) {
      for (const std::string& folder : FolderAndParents("/sys/fs/cgroup", line.path)) {
        take(CpusOfCpuMax(ReadSmallFile(folder + "/cpu.max")));
      }
    } else if (line.has("cpu")) {
      for (const std::string& base :
           {"/sys/fs/cgroup/" + line.controllers, std::string("/sys/fs/cgroup/cpu")}) {
        for (const std::string& folder : FolderAndParents(base, line.path)) {
          take(CpusOfCfsQuota(ReadSmallFile(folder + "/cpu.cfs_quota_us"),
                              ReadSmallFile(folder + "/cpu.cfs_period_us")));
        }
      }
    }
  }
  return least;
}

// ------------------------------------------------------------ waiting

// Spins until `done` holds or the spin bound has passed; returns done().
template <typename Done>
bool SpinFor(const Done& done) {
  const int64_t bound = WaitSpinNanoseconds();
  if (bound <= 0) return done();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::nanoseconds(bound)) return done();
  }
}

// Waits until `word` differs from `old`: spins for the bound, then sleeps
// in std::atomic::wait (a futex), whose notify_all makes no system call
// while nobody sleeps.
template <typename T>
void WaitForChange(std::atomic<T>& word, T old) {
  if (SpinFor([&] { return word.load(std::memory_order_acquire) != old; })) return;
  word.wait(old, std::memory_order_acquire);
}

}  // namespace

std::optional<int32_t> CpusOfCpuMax(std::string_view cpu_max) {
  std::istringstream in{std::string(cpu_max)};
  std::string quota;
  int64_t period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  const std::optional<int64_t> q = WholeNumber(quota);
  if (!q) return std::nullopt;
  return CpusOf(*q, period);
}

std::optional<int32_t> CpusOfCfsQuota(std::string_view quota_us, std::string_view period_us) {
  const std::optional<int64_t> quota = WholeNumber(quota_us);
  const std::optional<int64_t> period = WholeNumber(period_us);
  if (!quota || !period) return std::nullopt;
  return CpusOf(*quota, *period);
}

int32_t UsableCpus() {
  static const int32_t cpus = [] {
    int32_t count = AffinityCpus();
    if (const std::optional<int32_t> quota = QuotaCpus()) count = std::min(count, *quota);
    return std::max(count, 1);
  }();
  return cpus;
}

int32_t ThreadCount(int32_t requested) {
#ifdef _OPENMP
  const int32_t fallback = static_cast<int32_t>(omp_get_max_threads());
#else
  const int32_t fallback = 1;
#endif
  return std::clamp(requested > 0 ? requested : fallback, 1, UsableCpus());
}

int64_t WaitSpinNanoseconds() {
  // Long enough to cover the gaps between one iteration's parallel passes
  // on an idle machine, short beside the scheduler's time slices: on idle
  // cores, every iteration of 2^17 samples split, 0.2 ms measured 0.71 x
  // one thread's time against 1.05 x with 20 us and 1.26 x without
  // spinning; beside busy loops on the same cores, with the timed split,
  // 1.10 x against 1.05 x without spinning.
  constexpr int64_t kDefault = 200'000;
  static const int64_t bound = [] {
    const char* text = std::getenv("VARDEL_SPIN_NS");
    if (text == nullptr) return kDefault;
    const std::optional<int64_t> value = WholeNumber(text);
    return value && *value >= 0 ? *value : kDefault;
  }();
  return bound;
}

// ---------------------------------------------------------------- Team

struct Team::Helper {
  alignas(64) std::atomic<uint32_t> go{0};
  bool stop = false;  // published by the change of `go`
  std::thread thread;
};

Team::Team() = default;

Team::~Team() {
  for (const std::unique_ptr<Helper>& helper : helpers_) {
    helper->stop = true;
    helper->go.fetch_add(1, std::memory_order_release);
    helper->go.notify_all();
  }
  for (const std::unique_ptr<Helper>& helper : helpers_) helper->thread.join();
}

void Team::serve(Helper& helper, int32_t index) {
  uint32_t seen = 0;
  for (;;) {
    WaitForChange(helper.go, seen);
    seen = helper.go.load(std::memory_order_acquire);
    if (helper.stop) return;
    try {
      call_(body_, index, count_);
    } catch (...) {
      body_failed();
    }
    finish_one();
  }
}

void Team::body_failed() {
  bool expected = false;
  if (failed_.compare_exchange_strong(expected, true)) failure_ = std::current_exception();
}

void Team::finish_one() {
  if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_all();
}

void Team::run_erased(int32_t count, Call call, void* body) {
  // Helpers 1 .. count-1, started with every signal blocked, which they
  // keep. A system that refuses a thread leaves the run with fewer.
  while (static_cast<int32_t>(helpers_.size()) < count - 1) {
    auto helper = std::make_unique<Helper>();
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      const auto index = static_cast<int32_t>(helpers_.size()) + 1;
      helper->thread = std::thread([this, h = helper.get(), index] { serve(*h, index); });
    } catch (const std::system_error&) {
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      break;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    helpers_.push_back(std::move(helper));
  }
  const int32_t threads = std::min(count, static_cast<int32_t>(helpers_.size()) + 1);
  call_ = call;
  body_ = body;
  count_ = threads;
  failed_.store(false, std::memory_order_relaxed);
  failure_ = nullptr;
  arrived_.store(0, std::memory_order_relaxed);
  remaining_.store(threads - 1, std::memory_order_relaxed);
  for (int32_t i = 0; i + 1 < threads; ++i) {
    Helper& helper = *helpers_[static_cast<std::size_t>(i)];
    helper.go.fetch_add(1, std::memory_order_release);
    helper.go.notify_all();
  }
  try {
    call(body, 0, threads);
  } catch (...) {
    body_failed();
  }
  if (!SpinFor([&] { return remaining_.load(std::memory_order_acquire) == 0; })) {
    for (int32_t left = remaining_.load(std::memory_order_acquire); left != 0;
         left = remaining_.load(std::memory_order_acquire)) {
      remaining_.wait(left, std::memory_order_acquire);
    }
  }
  if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
}

void Team::barrier() {
  if (count_ <= 1) return;
  const uint32_t phase = phase_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
    arrived_.store(0, std::memory_order_relaxed);
    phase_.fetch_add(1, std::memory_order_release);
    phase_.notify_all();
    return;
  }
  WaitForChange(phase_, phase);
}

// ---------------------------------------------------------- SplitChoice

namespace {

// Steps between two trials of the way not kept: the first spacing, and the
// longest, reached by doubling while the trials confirm the choice. Not
// tuned by measurement: a wrong choice is found again within 4 iterations,
// and a right one costs at most one iteration in 64 run the slower way.
constexpr int32_t kFirstSpacing = 4;
constexpr int32_t kLongestSpacing = 64;

}  // namespace

void SplitChoice::reset(int32_t most, bool timed) {
  most_ = std::max(most, 1);
  timed_ = timed;
  split_ = true;
  forget();
}

void SplitChoice::forget() {
  time_[0] = time_[1] = 0.0;
  trying_ = false;
  until_trial_ = 0;
  spacing_ = kFirstSpacing;
}

int32_t SplitChoice::next() {
  if (most_ <= 1 || !timed_) return most_;
  const int kept = split_ ? 1 : 0;
  trying_ = time_[1 - kept] == 0.0 || until_trial_ <= 0;
  if (time_[kept] == 0.0) trying_ = false;  // the kept way is timed first
  const bool split = trying_ ? !split_ : split_;
  return split ? most_ : 1;
}

void SplitChoice::took(int64_t nanoseconds) {
  if (most_ <= 1 || !timed_) return;
  const auto t = static_cast<double>(std::max<int64_t>(nanoseconds, 1));
  const int kept = split_ ? 1 : 0;
  if (!trying_) {
    // The kept way's time follows the steps' cost as it drifts.
    time_[kept] = time_[kept] == 0.0 ? t : 0.5 * (time_[kept] + t);
    --until_trial_;
    return;
  }
  time_[1 - kept] = t;
  trying_ = false;
  if (time_[1 - kept] < time_[kept]) {
    split_ = !split_;
    spacing_ = kFirstSpacing;
  } else {
    spacing_ = std::min(2 * spacing_, kLongestSpacing);
  }
  until_trial_ = spacing_;
}

SideBySide ShareThreads(int32_t tasks, int32_t threads, int32_t fit) {
  SideBySide split;
  split.budget = std::max(threads, 1);
  split.at_once = std::clamp(std::min(tasks, fit), 1, split.budget);
  return split;
}

}  // namespace vardel::detail
