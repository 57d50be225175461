// Empirical mode decomposition: the extrema finder `Emd` and the sifting
// decomposer `emd_estimator`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emd_estimator/envelope_pair.hpp"
#include "emd_estimator/row_store.hpp"
#include "emd_estimator/spline.hpp"
#include "kernel/kernel.hpp"
#include "system/threads.hpp"
#include "vardel/error.hpp"

namespace vardel::detail {

// Sets bit i (of word i / 64) of max_bits where p[i-1] <= p[i] > p[i+1] and
// of min_bits where p[i-1] >= p[i] < p[i+1], for i = 1 .. n-2; every other bit
// of the n / 64 + 1 words is clear. Returns the number of m in 1 .. n-1 with
// p[m-1] * p[m] < 0. The samples are split into `chunks` pieces that run on
// as many threads of `team`. The vector kernel marks 64 samples a word with
// AVX2, the others one sample at a time.
int32_t MarkExtremumShapes(const double* p, int32_t n, uint64_t* max_bits, uint64_t* min_bits,
                           Team& team, int32_t chunks, Kernel kernel);

// The same marking in pieces, for a pass that marks samples as it finishes
// them: ClearShapeEdges clears the words no piece fills whole (before any
// piece), MarkShapeRange marks samples from .. to-1 and returns the sign
// changes ending at them, and EndCrossing is the sign change ending at n-1
// (n >= 2). The pieces cover 1 .. n-2, each beginning at 1 or at a multiple
// of 64 and ending at n-1 or at a multiple of 64.
void ClearShapeEdges(int32_t n, uint64_t* max_bits, uint64_t* min_bits);
inline int32_t EndCrossing(const double* p, int32_t n) {
  return (p[n - 2] * p[n - 1] < 0.0) ? 1 : 0;
}
int32_t MarkShapeRange(const double* p, int32_t from, int32_t to, uint64_t* max_bits,
                       uint64_t* min_bits, Kernel kernel);

// Where the alternation walk writes its lists.
struct ExtremaLists {
  int32_t* min_x;
  double* min_y;
  int32_t* max_x;
  double* max_y;
};

// The alternation rule over the marked words [first, end): a marked sample
// is kept exactly when its kind differs from that of the marked sample
// before it, kept or not (`previous`: the kind before the first, true for a
// maximum). Calls keep(i, is_max) for each sample kept, in order within each
// kind (a word's maxima may come before its minima), and, where `kept` is
// given, writes the kept samples' bits into its words.
struct KeptWords {
  uint64_t* max_bits;
  uint64_t* min_bits;
};

// Bit k of the result is the parity of bits 0 .. k of x.
constexpr uint64_t PrefixParity(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// `signal`, where given, is the signal keep reads at the kept samples: its
// samples some words ahead are fetched into the cache as the walk goes
// (the walk reads nearly every cache line of it, and the loads of a value
// and the stores that take it would otherwise wait for each line in turn).
template <typename Keep>
inline void WalkKeptExtrema(const uint64_t* max_bits, const uint64_t* min_bits, int32_t first,
                            int32_t end, bool previous, Keep&& keep,
                            const KeptWords* kept = nullptr, const double* signal = nullptr) {
  // Words ahead: 4 and 16 measured the same as 8 (1.00 to 1.02 x a whole
  // decomposition and an iteration), within the spread.
  constexpr int32_t kAhead = 8;
  for (int32_t w = first; w < end; ++w) {
    if (signal != nullptr && w + kAhead < end) {
      const double* const ahead = signal + 64 * static_cast<std::ptrdiff_t>(w + kAhead);
      for (int32_t line = 0; line < 64; line += 8) __builtin_prefetch(ahead + line);
    }
    const uint64_t maxima = max_bits[w];
    const uint64_t minima = min_bits[w];
    const uint64_t marked = maxima | minima;
    // The marks of a word nearly always alternate (only a NaN between two
    // marks of one kind breaks it): then every mark is kept, the 1st, 3rd
    // ... marked samples being of the kind not awaited before the word.
    // Such a word is emitted kind by kind, without the serial rule.
    const uint64_t parity = PrefixParity(marked);
    const uint64_t odd_ranks = marked & parity;
    if ((previous ? minima : maxima) == odd_ranks) {
      for (uint64_t bits = maxima; bits != 0; bits &= bits - 1) {
        keep(64 * w + __builtin_ctzll(bits), true);
      }
      for (uint64_t bits = minima; bits != 0; bits &= bits - 1) {
        keep(64 * w + __builtin_ctzll(bits), false);
      }
      // An odd count of marks ends on the kind the word began with.
      previous = previous != ((parity >> 63) != 0);
      if (kept != nullptr) {
        kept->max_bits[w] = maxima;
        kept->min_bits[w] = minima;
      }
      continue;
    }
    uint64_t rest = marked;
    uint64_t kept_max = 0;
    uint64_t kept_min = 0;
    while (rest != 0) {
      const int bit = __builtin_ctzll(rest);
      rest &= rest - 1;
      const bool is_max = ((maxima >> bit) & 1) != 0;
      if (is_max != previous) {
        keep(64 * w + bit, is_max);
        kept_max |= uint64_t{is_max} << bit;
        kept_min |= uint64_t{!is_max} << bit;
      }
      previous = is_max;
    }
    if (kept != nullptr) {
      kept->max_bits[w] = kept_max;
      kept->min_bits[w] = kept_min;
    }
  }
}

// The alternation walk over the words MarkExtremumShapes filled, split into
// `chunks` pieces of whole words that run on as many threads; sets n_min and
// n_max. A marked sample is kept exactly when its kind differs from that of
// the marked sample before it (the first one when its kind is the awaited
// one), so each piece needs only the kind of the last marked sample before
// it: the lists are those of the serial walk whatever the number of pieces.
// The kept samples' bits go into `kept`'s words (1 .. (n - 2) / 64).
// The pieces run on threads of `team`.
void WalkMarkedExtrema(const double* p, int32_t n, const uint64_t* max_bits,
                       const uint64_t* min_bits, Team& team, int32_t chunks,
                       const ExtremaLists& lists, const KeptWords& kept, int32_t& n_min,
                       int32_t& n_max);

// Finds the strictly alternating local minima and maxima of a signal in one
// forward pass. Storage is sized once by Init and reused by every minmax.
class Emd {
 public:
  void Init(int32_t n) {
    const auto capacity = static_cast<std::size_t>(n < 0 ? 0 : n);
    min_y_store = std::make_unique_for_overwrite<double[]>(capacity);
    min_x_store = std::make_unique_for_overwrite<int32_t[]>(capacity);
    max_y_store = std::make_unique_for_overwrite<double[]>(capacity);
    max_x_store = std::make_unique_for_overwrite<int32_t[]>(capacity);
    place_lists(min_x_store.get(), min_y_store.get(), max_x_store.get(), max_y_store.get());
    init_shapes(n);
  }

  // Init for searches that write their lists into storage of the caller's
  // (place_lists): only the marks of minmax_crossings are allocated, no
  // signal-sized list.
  void InitPlaced(int32_t n, int32_t* min_positions, double* min_values, int32_t* max_positions,
                  double* max_values) {
    place_lists(min_positions, min_values, max_positions, max_values);
    init_shapes(n);
  }

  // Non-strict against the left neighbour, strict against the right one; an
  // extremum of the kind not awaited is skipped, never remembered. Every
  // comparison with a NaN is false.
  void minmax(const double* p, int32_t n) {
    n_min = 0;
    n_max = 0;
    if (n < 3) return;
    bool await_max = p[1] > p[0];
    for (int32_t i = 1; i < n - 1; ++i) {
      const double v = p[i];
      if (p[i - 1] <= v && v > p[i + 1] && await_max) {
        max_y[n_max] = v;
        max_x[n_max] = i;
        ++n_max;
        await_max = false;
      } else if (p[i - 1] >= v && v < p[i + 1] && !await_max) {
        min_y[n_min] = v;
        min_x[n_min] = i;
        ++n_min;
        await_max = true;
      }
    }
  }

  // minmax in two passes, also returning the number of sign changes
  // p[m-1] * p[m] < 0 over m = 1 .. n-1: a vectorised pass marks every sample
  // shaped like a maximum or a minimum, then only the marked samples go
  // through the alternation rule. Same lists and counts as minmax.
  // Both passes split into `chunks` pieces on threads of `team`.
  int32_t minmax_crossings(const double* p, int32_t n, Team& team, int32_t chunks, Kernel kernel) {
    n_min = 0;
    n_max = 0;
    const int32_t crossings =
        MarkExtremumShapes(p, n, max_shapes.get(), min_shapes.get(), team, chunks, kernel);
    if (n < 3) return crossings;
    walk(p, n, team, chunks);
    return crossings;
  }

  // Where a pass that marks the shapes itself (EnvelopePair) writes them,
  // for walk_marked to read.
  uint64_t* max_marks() { return max_shapes.get(); }
  uint64_t* min_marks() { return min_shapes.get(); }
  // The positions in the lists of the last fast search (minmax_crossings or
  // walk_marked) as bits, one a sample: bit i of word i / 64 is set exactly
  // where sample i is in the maxima (the minima) list.
  const uint64_t* max_kept() const { return max_kept_.get(); }
  const uint64_t* min_kept() const { return min_kept_.get(); }

  // The second half of minmax_crossings, for marks made elsewhere: the
  // alternation walk over max_marks() and min_marks() of p.
  void walk_marked(const double* p, int32_t n, Team& team, int32_t chunks) {
    n_min = 0;
    n_max = 0;
    if (n < 3) return;
    walk(p, n, team, chunks);
  }

  // Counts of the last minmax (not smallest or largest values).
  int32_t Min() const { return n_min; }
  int32_t Max() const { return n_max; }

  // The lists themselves, borrowed until the next minmax or Free.
  std::span<const int32_t> Min_x() const { return {min_x, static_cast<std::size_t>(n_min)}; }
  std::span<const double> Min_y() const { return {min_y, static_cast<std::size_t>(n_min)}; }
  std::span<const int32_t> Max_x() const { return {max_x, static_cast<std::size_t>(n_max)}; }
  std::span<const double> Max_y() const { return {max_y, static_cast<std::size_t>(n_max)}; }

  // Lets the following searches write their lists into storage of the
  // caller's (room for (n - 1) / 2 entries each, as minima and maxima
  // alternate) instead of the lists of Init: the envelope builder has the
  // extrema written straight into its knot lists. Until Free.
  void place_lists(int32_t* min_positions, double* min_values, int32_t* max_positions,
                   double* max_values) {
    min_x = min_positions;
    min_y = min_values;
    max_x = max_positions;
    max_y = max_values;
  }

  void Free() {
    min_y_store.reset();
    min_x_store.reset();
    max_y_store.reset();
    max_x_store.reset();
    place_lists(nullptr, nullptr, nullptr, nullptr);
    max_shapes.reset();
    min_shapes.reset();
    max_kept_.reset();
    min_kept_.reset();
  }

 private:
  void init_shapes(int32_t n) {
    const auto capacity = static_cast<std::size_t>(n < 0 ? 0 : n);
    max_shapes = std::make_unique_for_overwrite<uint64_t[]>(capacity / 64 + 1);
    min_shapes = std::make_unique_for_overwrite<uint64_t[]>(capacity / 64 + 1);
    max_kept_ = std::make_unique<uint64_t[]>(capacity / 64 + 1);
    min_kept_ = std::make_unique<uint64_t[]>(capacity / 64 + 1);
  }

  // The alternation walk over the marks (n >= 3), setting both counts.
  void walk(const double* p, int32_t n, Team& team, int32_t chunks) {
    // Words past the walked ones hold no extremum (sample n-1 never is).
    for (int32_t w = (n - 2) / 64 + 1; w <= n / 64; ++w) max_kept_[w] = min_kept_[w] = 0;
    const KeptWords kept{max_kept_.get(), min_kept_.get()};
    if (chunks > 1) {
      WalkMarkedExtrema(p, n, max_shapes.get(), min_shapes.get(), team, chunks,
                        {min_x, min_y, max_x, max_y}, kept, n_min, n_max);
      return;
    }
    // Awaiting a maximum first when p[1] > p[0]: as if a minimum came
    // before the signal. The counts and lists in locals, which the stores
    // into the lists cannot alias.
    int32_t maxima = 0;
    int32_t minima = 0;
    int32_t* const to_max_x = max_x;
    double* const to_max_y = max_y;
    int32_t* const to_min_x = min_x;
    double* const to_min_y = min_y;
    WalkKeptExtrema(
        max_shapes.get(), min_shapes.get(), 0, (n - 2) / 64 + 1, !(p[1] > p[0]),
        [&](int32_t i, bool is_max) {
          if (is_max) {
            to_max_y[maxima] = p[i];
            to_max_x[maxima] = i;
            ++maxima;
          } else {
            to_min_y[minima] = p[i];
            to_min_x[minima] = i;
            ++minima;
          }
        },
        &kept, p);
    n_max = maxima;
    n_min = minima;
  }

  int32_t n_min = 0;
  int32_t n_max = 0;
  std::unique_ptr<double[]> min_y_store;
  std::unique_ptr<int32_t[]> min_x_store;
  std::unique_ptr<double[]> max_y_store;
  std::unique_ptr<int32_t[]> max_x_store;
  // Where the lists are written: the stores above, or the caller's.
  double* min_y = nullptr;
  int32_t* min_x = nullptr;
  double* max_y = nullptr;
  int32_t* max_x = nullptr;
  // Scratch of minmax_crossings: one bit per sample.
  std::unique_ptr<uint64_t[]> max_shapes;
  std::unique_ptr<uint64_t[]> min_shapes;
  std::unique_ptr<uint64_t[]> max_kept_;
  std::unique_ptr<uint64_t[]> min_kept_;
};

// The rows of a decomposition, row 0 the first (fastest) IMF, stored
// contiguously row after row: in memory, or in a scratch file mapped
// read-only (a table too large for memory).
class ImfTable {
 public:
  // A table of `rows` rows of `samples` values each, copied from `values`
  // (row after row), as a decomposition written out earlier comes back.
  static ImfTable Copy(int32_t rows, int32_t samples, std::span<const double> values) {
    ImfTable table;
    table.rows_ = rows;
    table.samples_ = samples;
    table.data_ = std::make_unique_for_overwrite<double[]>(values.size());
    // An empty span may hold no pointer at all, which memcpy must not get.
    if (!values.empty()) {
      std::memcpy(table.data_.get(), values.data(), values.size() * sizeof(double));
    }
    return table;
  }
  int32_t rows() const { return rows_; }
  int32_t samples() const { return samples_; }
  // Whether the rows are in a scratch file rather than in memory.
  bool on_file() const { return file_.is_open(); }
  std::span<const double> row(int32_t i) const {
    return {base() + static_cast<std::size_t>(i) * static_cast<std::size_t>(samples_),
            static_cast<std::size_t>(samples_)};
  }
  // A row to write into, which only a table in memory takes (a table on
  // file is mapped read-only, and reads through it alone).
  std::span<double> row(int32_t i) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): written only in memory, as above
    return {const_cast<double*>(base()) +
                static_cast<std::size_t>(i) * static_cast<std::size_t>(samples_),
            static_cast<std::size_t>(samples_)};
  }

  // The rows' storage while the decomposer makes them, one after another.
  // Where row i is sifted: the row itself, or, on file, a work row.
  std::span<double> sifting_row(int32_t i) {
    return on_file() ? std::span<double>(work_row_.get(), static_cast<std::size_t>(samples_))
                     : row(i);
  }
  // Where the residue is kept when the caller has no storage for it: the
  // last row, or, on file, a work row of its own.
  std::span<double> residue_row();
  // Row i, sifted in `h`, is final: on file it is written there (a failed
  // write throws an out_of_memory vardel::Error with the errno), and never written again.
  void keep_row(int32_t i, std::span<const double> h);
  // Every row is final: on file the work rows go and the file is mapped
  // read-only (a failure throws an out_of_memory vardel::Error with the errno).
  void seal();

 private:
  friend class emd_estimator;
  const double* base() const { return data_ ? data_.get() : file_.data(); }
  int32_t rows_ = 0;
  int32_t samples_ = 0;
  std::unique_ptr<double[]> data_;
  ScratchFile file_;  // open when the rows are on file, mapped once they are all written
  std::unique_ptr<double[]> work_row_;
  std::unique_ptr<double[]> work_residue_;
};

// Longest signal whose spline and mirror arithmetic stays in 32-bit range.
inline constexpr int32_t kMaxEmdSamples = int32_t{1} << 29;

// The counts a decomposer takes, before any memory is asked for: a
// negative num_imf or n is invalid_argument (num_imf, count), a signal
// longer than kMaxEmdSamples too_long (count, needed). `n` is 64-bit so
// that a caller's length is checked before it is narrowed.
vardel::Result<bool> CheckEmdCounts(int32_t num_imf, int64_t n);

// Not enough memory for `num_imf` rows of `n` samples: the facts alone.
vardel::Error EmdOutOfMemory(int32_t num_imf, int64_t n);

// Hurst exponent from the variances of IMF numbers first..last (counted
// from 1) of a table; invalid_argument (num_imf: the rows) when the range is
// not 1 <= first <= last <= rows.
vardel::Result<double> HurstFromVariances(const ImfTable& imfs, int32_t first, int32_t last);

// The left and right symmetry points of an iteration's envelopes, from the
// signal h and its extrema (at least one of each kind): the first
// extremum's position when h[0] lies strictly beyond the first extremum of
// the other kind (above the first minimum when a maximum comes first, below
// the first maximum otherwise), else 0; the same at the right end with the
// last extrema and h[n-1], else n - 1.
std::pair<int32_t, int32_t> SymmetryPoints(std::span<const double> h,
                                           std::span<const int32_t> min_x,
                                           std::span<const double> min_y,
                                           std::span<const int32_t> max_x,
                                           std::span<const double> max_y);

// Sifting decomposer: splits a signal into num_imf intrinsic mode functions.
class emd_estimator {
 public:
  // The spline's reports go to `events` as they happen (dropped by default).
  emd_estimator();
  explicit emd_estimator(vardel::EventSink events);
  ~emd_estimator();
  emd_estimator(const emd_estimator&) = delete;
  emd_estimator& operator=(const emd_estimator&) = delete;

  // Sizes the table and every work array once; a second call releases the
  // first sizing's storage before allocating anew. With `scratch` (an open,
  // empty file) the table's rows go there instead of memory: each row is
  // sifted in an array of the estimator's own (the residue too, for dec_emd)
  // and written to the file once final, and the file is mapped read-only
  // after the last row. A failed write throws a vardel::Error
  // (out_of_memory with the errno). Same bits. Refuses what CheckEmdCounts
  // refuses, and a table beyond memory (EmdOutOfMemory).
  vardel::Result<bool> set_emd(int32_t max_iter, int32_t num_imf, int32_t n,
                               ScratchFile scratch = {});

  // Decomposes the first n_samples values of x; the table stays owned here.
  const ImfTable& dec_emd(std::span<const double> x);
  // The same, with x (n_samples values) as the residue's storage: x ends
  // holding the input minus every row, subtracted in row order, and the
  // decomposition needs no array for the residue of its own.
  const ImfTable& dec_emd_in_place(std::span<double> x);

  // Hurst exponent from the variances of IMF numbers first..last (counted
  // from 1); fails as HurstFromVariances does.
  vardel::Result<double> hurst_emd(int32_t first, int32_t last) const;

  // Releases the envelope and extrema work copies ahead of destruction.
  // Part of the decomposer's documented interface: the destructor releases
  // everything, and no program calls it.
  void Free();

  const ImfTable& table() const { return imfs; }
  // Hands the table over to the caller, leaving the estimator without one:
  // it must be sized again before another dec_emd.
  ImfTable take_table() { return std::exchange(imfs, ImfTable{}); }
  // The code dec_emd runs (DefaultKernel() until set): the plain kernel
  // finds the extrema with minmax and builds each envelope on its own with
  // the spline, the reference for the others, which find them in two passes
  // and build both envelopes inside the pass that subtracts their mean. All
  // give the same bits.
  void set_kernel(Kernel kernel) {
    kernel_ = Supported(kernel);
    pair_.set_kernel(kernel_);
  }
  Kernel kernel() const { return kernel_; }
  // Called as each row starts (iteration 0) and after each of its sifting
  // iterations, with the row, the row count and the iteration.
  using Progress = std::function<void(int32_t row, int32_t rows, int32_t iteration)>;
  void set_progress(Progress progress) { progress_ = std::move(progress); }

  // Threads one sifting iteration may use on long signals; any count gives
  // the same bits. Defaults to the OpenMP thread count (OMP_NUM_THREADS).
  void set_threads(int32_t threads) { threads_ = threads < 1 ? 1 : threads; }
  // Whether an iteration runs split only while timing shows it faster (the
  // default), or always where the signal is long enough (for the tests,
  // which must see the split run).
  void set_timed_split(bool timed) { timed_split_ = timed; }
  // Sifting iterations each row took in the last dec_emd (0: not sifted).
  std::span<const int32_t> iterations() const { return row_iterations; }

 private:
  void release();
  // dec_emd with the residue in `residue`, which holds the input, or, when
  // it is empty, in the last row (sifting.cpp) (then nothing is left of the residue after
  // the last row).
  const ImfTable& decompose(std::span<const double> x, std::span<double> residue);
  // The envelopes and extrema copies of the plain kernel, made on first use:
  // the fused kernel needs none of them.
  void ensure_envelope_arrays();
  // Sifts row `row`, h, in place with the kernel's loops; returns the number
  // of iterations it took. sift_row_plain (sifting.cpp) is the method as
  // stated, sift_row_fast gives its bits.
  int32_t sift_row(int32_t row, std::span<double> h);
  int32_t sift_row_plain(int32_t row, std::span<double> h);
  int32_t sift_row_fast(int32_t row, std::span<double> h);
  // One envelope-mean subtraction from h with the extrema of the last search,
  // each envelope built on its own and stored.
  SiftCounts subtract_mean_plain(std::span<double> h, int32_t a, int32_t b);

  vardel::EventSink events_;
  int32_t max_iter = 0;
  ImfTable imfs;
  int32_t n_samples = 0;
  int32_t num_imf = 0;
  std::unique_ptr<double[]> env_lower;
  std::unique_ptr<double[]> env_upper;
  std::unique_ptr<double[]> env_mean;
  std::unique_ptr<double[]> env_amp;
  std::unique_ptr<int32_t[]> min_pos;
  std::unique_ptr<int32_t[]> max_pos;
  std::unique_ptr<double[]> min_val;
  std::unique_ptr<double[]> max_val;
  Emd extrema;
  std::vector<int32_t> row_iterations;
  SplineWorkspace spline_ws_;
  EnvelopePair pair_;
  Kernel kernel_ = DefaultKernel();
  Progress progress_;
  int32_t threads_ = 1;
  // Threads for this signal's per-sample passes: short signals stay on one.
  int32_t chunks() const;
  // The threads those passes run on, started at the first split pass, and
  // whether an iteration is split at all, by the time it takes.
  Team team_;
  SplitChoice split_;
  bool timed_split_ = true;
};

}  // namespace vardel::detail
