// The two envelopes of one sifting iteration, solved side by side and
// evaluated inside the pass that subtracts their mean. Gives the same bits as
// building each envelope with the plain spline and then taking the mean.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "emd_estimator/stop_rule.hpp"
#include "emd_estimator/zero_pages.hpp"
#include "kernel/kernel.hpp"
#include "vardel/events.hpp"

namespace vardel::detail {

struct KnotArrays;
class Team;
struct Coefficients;

// Where the pass that subtracts the mean marks the shapes of the result for
// the next extrema search (the bit words MarkExtremumShapes fills), and the
// sign changes it counts there.
// The lists' own positions come as bits too (Emd::max_kept, min_kept), from
// which the pass finds each sample's interval.
struct ShapeMarks {
  uint64_t* max_bits = nullptr;
  uint64_t* min_bits = nullptr;
  int32_t crossings = 0;
  const uint64_t* max_kept = nullptr;
  const uint64_t* min_kept = nullptr;
};

class EnvelopePair {
 public:
  // Room for envelopes of signals of up to n samples.
  void reserve(int32_t n);

  // Knot lists of both envelopes: two mirrored knots per side about a and b
  // when `two_per_side`, else one about the signal ends.
  void prepare(std::span<const int32_t> min_x, std::span<const double> min_y,
               std::span<const int32_t> max_x, std::span<const double> max_y, int32_t N, int32_t a,
               int32_t b, bool two_per_side);

  // Solves both splines and subtracts the mean of the two envelopes from h,
  // h[m] -= 0.5 * (lower + upper), counting the ratios of the mean to the
  // half spread (until the counts fail the first stop rule's ratio tests,
  // see SiftCounts). With `threads` above 1 the envelopes are evaluated on
  // that many threads of `team` in blocks of a fixed size, so the result is the same
  // for every thread count. The same pass marks the shapes of the new h
  // into `marks` and counts its sign changes, as MarkExtremumShapes would
  // on the finished h. Returns false, h and `marks` untouched, when a knot
  // interval has zero width: such lists belong to the plain spline, which
  // reports them.
  bool solve_and_subtract(double* h, int32_t N, Team& team, int32_t threads, SiftCounts& counts,
                          ShapeMarks& marks);

  // The forward sweeps and back substitutions of both lists alone, as the
  // one-thread solve_and_subtract runs them: the floor of an iteration,
  // for the benchmarks. False when a width is zero.
  bool solve();

  // The code the solve and the pass run: with AVX2 for the vector kernel,
  // without for the others (the plain kernel does not use this class).
  void set_kernel(Kernel kernel) { kernel_ = Supported(kernel); }

  // After a solve_and_subtract that saw a NaN: the plain spline's NaN
  // reports of both envelopes of N samples, the lower one's first, from
  // the coefficients the solve left (nothing is solved again).
  void report_nans(int32_t N, const vardel::EventSink& console) const;

  // Knots of both lists, for the benchmarks.
  int32_t knot_count() const { return lower_.K + upper_.K; }

  // Where an extrema search may write the minima (the lower envelope's
  // extrema) and the maxima so that prepare finds them in place.
  int32_t* minima_x() { return lower_.x.data() + 2; }
  double* minima_y() { return lower_.y.data() + 2; }
  int32_t* maxima_x() { return upper_.x.data() + 2; }
  double* maxima_y() { return upper_.y.data() + 2; }

 private:
  Kernel kernel_ = DefaultKernel();
  struct Side {
    int32_t K = 0;
    int32_t first = 0;  // the list is x[first ..], y[first ..]
    int32_t start = 0;  // the interval sample 0 is evaluated on
    // Samples from .. to-1 lie between the mirrored knots, where a sample's
    // interval is that of the extrema before it.
    int32_t between_from = 0;
    int32_t between_to = 0;
    // Four arrays a knot, 28 bytes: the widths come from the positions when
    // needed, the right-hand sides alpha never leave the sweep, the back
    // substitution writes c over z and b over the sweep factors mu, and d
    // is formed block by block in the pass that evaluates the envelope.
    // Three knots past the last one read as far beyond every sample. Sized
    // for the most knots a signal can have; only the part its extrema use
    // takes memory (ZeroPages).
    std::vector<int32_t, ZeroPages<int32_t>> x;
    std::vector<double, ZeroPages<double>> y, mu_b, z_c;
    std::size_t size() const { return static_cast<std::size_t>(K); }
    void reserve(std::size_t knots);
    int32_t* kx() { return x.data() + first; }
    double* ky() { return y.data() + first; }
    const int32_t* kx() const { return x.data() + first; }
    const double* ky() const { return y.data() + first; }
    void build(std::span<const int32_t> pos, std::span<const double> val, int32_t N, int32_t a,
               int32_t b, bool two_per_side);
    void find_start(int32_t N);
    KnotArrays arrays();
    Coefficients coefficients() const;
    // The interval the walk from sample 0 evaluates sample m on.
    int32_t interval_at(int32_t m) const;
    // The same, given an interval at or above it.
    int32_t interval_at(int32_t m, int32_t at_most) const;
  };
  Side lower_;
  Side upper_;
};

}  // namespace vardel::detail
