// The natural spline's tridiagonal solve of an envelope's knot list, the
// forward sweep and the back substitution, in the pieces the envelope pair's
// schedules run: four knots at a time, two lists side by side, or the back
// substitutions behind the pass that evaluates. Every
// piece forms each knot's values in the plain spline's order.
#pragma once

#include <cstdint>

#include "kernel/vectors.hpp"

namespace vardel::detail {

// The running values of one forward sweep, carried from knot to knot in
// registers rather than reloaded from the arrays just written: the pivot mu
// and the value z of the previous knot, with its width.
struct Sweep {
  double mu = 0.0;
  double z = 0.0;
  double h = 0.0;
};

// The natural spline's forward sweep of one knot list over knots
// i .. i+3 (all within 1 .. K-2), with the widths h and the right-hand sides
// alpha of those knots formed first, four at a time: they are independent per
// knot, so the serial chain mul -> sub -> div hides them. Writes mu and z
// of the four knots; returns a non-zero lane where a width was zero.
__attribute__((always_inline)) inline Mask4 SweepFour(const int32_t* __restrict x,
                                                      const double* __restrict y,
                                                      double* __restrict mu, double* __restrict z,
                                                      int32_t i, Sweep& s) {
  const Int4 x_left = Load<Int4>(x + i - 1);
  const Int4 x_mid = Load<Int4>(x + i);
  const Int4 x_right = Load<Int4>(x + i + 1);
  const Vec4 width = ToDouble(x_right - x_mid);
  const Vec4 width_before = ToDouble(x_mid - x_left);
  const Int4 span = x_right - x_left;
  const Vec4 span_d = ToDouble(span);
  const Vec4 doubled = ToDouble(2 * span);
  const Vec4 y_left = Load<Vec4>(y + i - 1);
  const Vec4 y_mid = Load<Vec4>(y + i);
  const Vec4 y_right = Load<Vec4>(y + i + 1);
  const Vec4 alpha =
      (3.0 * (width * y_left + (width_before * y_right - span_d * y_mid))) / (width_before * width);
  double m = s.mu, zz = s.z, hp = s.h;
  for (int q = 0; q < 4; ++q) {
    const double l = doubled[q] - m * hp;
    m = width[q] / l;
    zz = (alpha[q] - zz * hp) / l;
    mu[i + q] = m;
    z[i + q] = zz;
    hp = width[q];
  }
  s = {m, zz, hp};
  return width == 0.0;
}

// One knot of the same sweep, for the knots left over by the groups of four.
__attribute__((always_inline)) inline bool SweepOne(const int32_t* __restrict x,
                                                    const double* __restrict y,
                                                    double* __restrict mu, double* __restrict z,
                                                    int32_t i, Sweep& s) {
  const double width = static_cast<double>(x[i + 1] - x[i]);
  const double width_before = s.h;
  const double span = static_cast<double>(x[i + 1] - x[i - 1]);
  const double alpha =
      (3.0 * (width * y[i - 1] + (width_before * y[i + 1] - span * y[i]))) / (width_before * width);
  const double l = static_cast<double>(2 * (x[i + 1] - x[i - 1])) - s.mu * s.h;
  s.mu = width / l;
  s.z = (alpha - s.z * s.h) / l;
  mu[i] = s.mu;
  z[i] = s.z;
  s.h = width;
  return width == 0.0;
}

// The back substitution c[i] = z[i] - mu[i] * c[i+1] over knots
// i .. i-3 (going down, i-3 >= 0), c[i+1] carried in a register, then b of
// those four knots, four at a time: c over z, b over mu.
__attribute__((always_inline)) inline void BackFour(const int32_t* __restrict x,
                                                    const double* __restrict y,
                                                    double* __restrict mu_b, double* __restrict z_c,
                                                    int32_t i, double& c_next) {
  // c of the four knots stays in registers for b: reloading it as one
  // vector from four scalar stores would stall on store forwarding.
  const double c4 = c_next;
  const double c3 = z_c[i] - mu_b[i] * c4;
  const double c2 = z_c[i - 1] - mu_b[i - 1] * c3;
  const double c1 = z_c[i - 2] - mu_b[i - 2] * c2;
  const double c0 = z_c[i - 3] - mu_b[i - 3] * c1;
  c_next = c0;
  const int32_t lo = i - 3;
  const Vec4 cl = {c0, c1, c2, c3};
  const Vec4 cr = {c1, c2, c3, c4};
  Store(z_c + lo, cl);
  const Vec4 hv = ToDouble(Load<Int4>(x + lo + 1) - Load<Int4>(x + lo));
  const Vec4 yl = Load<Vec4>(y + lo);
  const Vec4 yr = Load<Vec4>(y + lo + 1);
  Store(mu_b + lo, (yr - yl) / hv - ((2.0 * cl + cr) * hv) / 3.0);
}

__attribute__((always_inline)) inline void BackOne(const int32_t* __restrict x,
                                                   const double* __restrict y,
                                                   double* __restrict mu_b, double* __restrict z_c,
                                                   int32_t i, double& c_next) {
  const double ci = z_c[i] - mu_b[i] * c_next;
  z_c[i] = ci;
  const double h = static_cast<double>(x[i + 1] - x[i]);
  mu_b[i] = (y[i + 1] - y[i]) / h - ((2.0 * ci + c_next) * h) / 3.0;
  c_next = ci;
}

// The arrays of one knot list's solve.
struct KnotArrays {
  int32_t K;
  const int32_t* x;
  const double* y;
  double* mu_b;  // sweep factors mu, then the coefficients b
  double* z_c;   // the sweep's z, then the coefficients c
};

// The pieces of one list's solve, for running two lists side by
// side so that their chains' latencies overlap.
struct Solver {
  KnotArrays a;
  Sweep sweep;
  Mask4 zero = {0, 0, 0, 0};
  int32_t i = 1;     // next knot of the sweep
  int32_t back = 0;  // next knot of the back substitution
  double c_next = 0.0;

  explicit Solver(const KnotArrays& arrays) : a(arrays) {
    // Natural start: mu[0] = z[0] = 0; the width of interval 0 is not tested.
    a.mu_b[0] = a.z_c[0] = 0.0;
    sweep.h = static_cast<double>(a.x[1] - a.x[0]);
  }
  int32_t last() const { return a.K - 2; }
  bool sweep_four_left() const { return i + 3 <= last(); }
  __attribute__((always_inline)) void sweep_four() {
    zero |= SweepFour(a.x, a.y, a.mu_b, a.z_c, i, sweep);
    i += 4;
  }
  __attribute__((always_inline)) void sweep_rest() {
    for (; i <= last(); ++i) zero[0] |= SweepOne(a.x, a.y, a.mu_b, a.z_c, i, sweep) ? 1 : 0;
    // Natural end: c[K-1] = 0.
    a.z_c[a.K - 1] = 0.0;
    c_next = 0.0;
    back = last();
  }
  bool back_four_left() const { return back >= 3; }
  __attribute__((always_inline)) void back_four() {
    BackFour(a.x, a.y, a.mu_b, a.z_c, back, c_next);
    back -= 4;
  }
  __attribute__((always_inline)) void back_rest() {
    for (; back >= 0; --back) BackOne(a.x, a.y, a.mu_b, a.z_c, back, c_next);
  }
  bool widths_ok() const { return (zero[0] | zero[1] | zero[2] | zero[3]) == 0; }
};

// The forward sweeps of two lists in one loop, so that on one core their
// serial chains' latencies overlap; each list keeps its own order. False when
// an interior width is zero.
// Like the other kernels below, run through RunKernel, which builds it with
// and without AVX2.
inline bool SweepTwo(Solver& lower, Solver& upper) {
  // Local copies whose address never escapes: the running values can stay
  // in registers, where stores into the arrays might otherwise alias them.
  Solver l = lower;
  Solver u = upper;
  while (l.sweep_four_left() && u.sweep_four_left()) {
    l.sweep_four();
    u.sweep_four();
  }
  while (l.sweep_four_left()) l.sweep_four();
  while (u.sweep_four_left()) u.sweep_four();
  l.sweep_rest();
  u.sweep_rest();
  lower = l;
  upper = u;
  return l.widths_ok() && u.widths_ok();
}

// The back substitutions of the same two lists, side by side.
inline void BackTwo(Solver& lower, Solver& upper) {
  Solver l = lower;  // as in SweepTwo
  Solver u = upper;
  while (l.back_four_left() && u.back_four_left()) {
    l.back_four();
    u.back_four();
  }
  while (l.back_four_left()) l.back_four();
  while (u.back_four_left()) u.back_four();
  l.back_rest();
  u.back_rest();
  lower = l;
  upper = u;
}

// The back substitutions of both lists, run in pieces behind the pass that
// evaluates the envelopes from the last block down to the first: a block
// needs b and c of its own intervals only, and the steps that form the next
// (lower) block's run between its groups of samples, where the serial chain's
// latency hides behind the evaluation. Each list's values are those of
// BackTwo: the same steps in the same order, only cut into pieces.
struct BackAhead {
  Solver lower;
  Solver upper;
  // Every knot from `lower_to` (`upper_to`) up has its b and c.
  __attribute__((always_inline)) void advance(int32_t lower_to, int32_t upper_to) {
    Solver l = lower;  // as in SweepTwo
    Solver u = upper;
    while (l.back >= lower_to && u.back >= upper_to && l.back_four_left() && u.back_four_left()) {
      l.back_four();
      u.back_four();
    }
    while (l.back >= lower_to && l.back_four_left()) l.back_four();
    while (u.back >= upper_to && u.back_four_left()) u.back_four();
    if (l.back >= lower_to) l.back_rest();
    if (u.back >= upper_to) u.back_rest();
    lower = l;
    upper = u;
  }
  // Four more knots of each list that has knots left from its target up
  // (the next block's first intervals), for a group of samples.
  __attribute__((always_inline)) void step() {
    if (lower.back >= lower_next && lower.back_four_left()) lower.back_four();
    if (upper.back >= upper_next && upper.back_four_left()) upper.back_four();
  }
  int32_t lower_next = 0;
  int32_t upper_next = 0;
};

}  // namespace vardel::detail
