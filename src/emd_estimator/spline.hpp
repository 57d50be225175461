// Natural cubic spline on the sample grid, and the envelope builders that add
// mirrored knots beyond both ends of a signal.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vardel/events.hpp"

namespace vardel::detail {

// Scratch for repeated spline evaluations: sized for the largest knot count
// once, then reused, so a sifting iteration allocates nothing.
class SplineWorkspace {
 public:
  void reserve(int32_t max_knots);

 private:
  friend void SplineInto(SplineWorkspace&, int32_t, const int32_t*, const double*, int32_t, double*,
                         const vardel::EventSink&);
  friend void SplineMirrorInto(SplineWorkspace&, int32_t, const int32_t*, const double*, int32_t,
                               double*, const vardel::EventSink&);
  friend void SplineMirror2Into(SplineWorkspace&, int32_t, const int32_t*, const double*, int32_t,
                                int32_t, int32_t, double*, const vardel::EventSink&);
  std::vector<double> h, alpha, mu, z, b, c, d;
  std::vector<int32_t> knot_x;
  std::vector<double> knot_y;
};

// Natural cubic spline through the K knots (x strictly increasing, K >= 2),
// evaluated at 0..N-1 into out. Zero-width intervals and NaN samples are
// reported to `console` as events; the routine always fills all N values.
void SplineInto(SplineWorkspace& ws, int32_t K, const int32_t* x, const double* y, int32_t N,
                double* out, const vardel::EventSink& console);

// The interval sample 0 is evaluated on: the first whose right knot is at
// or above 0 (the mirrored knots may lie far before the signal).
int32_t FirstInterval(int32_t K, const int32_t* x, int32_t N);

// The NaN reports of a spline already solved, without its values: x and y
// of its K knots with the coefficients b and c (c[K-1] = 0) that SplineInto
// forms, evaluated at 0..N-1 on SplineInto's intervals, with d formed per
// interval as it forms it. Reports each NaN value to `console` exactly as
// SplineInto does, in sample order.
void ReportSplineNaNs(int32_t K, const int32_t* x, const double* y, const double* b,
                      const double* c, int32_t N, const vardel::EventSink& console);

// Knot lists of the two envelope builders, written into kx/ky (room for k + 2
// and k + 4 knots respectively); each returns the knot count.
int32_t MirrorKnots(int32_t k, const int32_t* pos, const double* val, int32_t N, int32_t* kx,
                    double* ky);
int32_t Mirror2Knots(int32_t k, const int32_t* pos, const double* val, int32_t N, int32_t a,
                     int32_t b, int32_t* kx, double* ky);
// The same, writing only the mirrored knots, for lists whose extrema are
// already in place (at kx + 1, respectively kx + 2); pos and val may be those.
int32_t MirrorEnds(int32_t k, const int32_t* pos, const double* val, int32_t N, int32_t* kx,
                   double* ky);
int32_t Mirror2Ends(int32_t k, const int32_t* pos, const double* val, int32_t N, int32_t a,
                    int32_t b, int32_t* kx, double* ky);

// Envelope through k extrema with one knot mirrored about each signal end.
void SplineMirrorInto(SplineWorkspace& ws, int32_t k, const int32_t* pos, const double* val,
                      int32_t N, double* out, const vardel::EventSink& console);

// Envelope through k >= 3 extrema with two knots mirrored about the left
// symmetry point a and the right symmetry point b.
void SplineMirror2Into(SplineWorkspace& ws, int32_t k, const int32_t* pos, const double* val,
                       int32_t N, int32_t a, int32_t b, double* out,
                       const vardel::EventSink& console);

// Owning forms: each returns a newly allocated array of N values. The
// decomposer uses the Into forms; these stay as the method's documented
// interface (and the tests' oracle), and no program calls them.
std::vector<double> Spline(int32_t K, std::span<const int32_t> x, std::span<const double> y,
                           int32_t N, const vardel::EventSink& console = {});
std::vector<double> SplineMirror(int32_t k, std::span<const int32_t> pos,
                                 std::span<const double> val, int32_t N,
                                 const vardel::EventSink& console = {});
std::vector<double> SplineMirror2(int32_t k, std::span<const int32_t> pos,
                                  std::span<const double> val, int32_t N, int32_t a, int32_t b,
                                  const vardel::EventSink& console = {});

}  // namespace vardel::detail
