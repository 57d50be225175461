/*
 * Fits a natural cubic spline through knots at whole sample positions and evaluates it at samples
 * 0 to N-1. The envelope functions first extend a list of extrema with knots reflected past the
 * signal ends, then pass the longer list to the solver. Knots and coefficients share one
 * workspace, so a workspace serves one evaluation at a time. Anomalies go to the event sink and do
 * not stop the computation.
 */
#include "emd_estimator/spline.hpp"

#include <cmath>

namespace vardel::detail {

namespace {

// The event of interval i, with the knots around it that exist.
vardel::DecomposeEvent Around(vardel::DecomposeEvent::Kind kind, const int32_t* x, int32_t K,
                              int32_t i, int32_t N) {
  vardel::DecomposeEvent event;
  event.kind = kind;
  event.interval = i;
  event.knot_count = K;
  event.samples = N;
  // Slot 2 is knot i itself. For i = 0, slots 0 and 1 fall before the list and are left unset.
  for (int32_t at = 0; at < 5; ++at) {
    const int32_t index = i - 2 + at;
    if (index >= 0 && index < K) {
      event.knots[at] = x[index];
      event.has_knot[at] = true;
    }
  }
  return event;
}

void ReportZeroWidth(const vardel::EventSink& sink, const int32_t* x, int32_t K, int32_t i,
                     int32_t N) {
  if (sink) sink(Around(vardel::DecomposeEvent::Kind::zero_width, x, K, i, N));
}

void ReportNaN(const vardel::EventSink& sink, const int32_t* x, int32_t K, int32_t i, int32_t j,
               double d, int32_t N) {
  if (!sink) return;
  vardel::DecomposeEvent event = Around(vardel::DecomposeEvent::Kind::nan_value, x, K, i, N);
  event.sample = j;
  event.cubic = d;
  sink(event);
}

// Never shrinks, so a request no larger than the current size leaves pointers into the vector
// valid.
template <typename T>
void GrowTo(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

void SplineWorkspace::reserve(int32_t max_knots) {
  const auto n = static_cast<std::size_t>(max_knots < 0 ? 0 : max_knots);
  for (auto* v : {&h, &alpha, &mu, &z, &b, &c, &d, &knot_y}) GrowTo(*v, n);
  GrowTo(knot_x, n);
}

// Stops at K - 2 so that x[i + 1] exists. Knots -7, -3, 4, 9 give 1, because -3 is still negative
// and 4 is not.
int32_t FirstInterval(int32_t K, const int32_t* x, int32_t N) {
  int32_t i = 0;
  for (int32_t moves = 0; moves < N && i < K - 2 && x[i + 1] < 0; ++moves) ++i;
  return i;
}

void SplineInto(SplineWorkspace& ws, int32_t K, const int32_t* x, const double* y, int32_t N,
                double* out, const vardel::EventSink& console) {
  // The envelope functions pass the workspace's own knot arrays as x and y. They have already
  // reserved K entries, so this call cannot move those arrays.
  ws.reserve(K);
  double* h = ws.h.data();
  double* alpha = ws.alpha.data();
  double* mu = ws.mu.data();
  double* z = ws.z.data();
  double* b = ws.b.data();
  double* c = ws.c.data();
  double* d = ws.d.data();

  // Widths and right-hand sides; the width of interval 0 is not tested.
  h[0] = static_cast<double>(x[1] - x[0]);
  alpha[0] = 0.0;
  // With K = 2 this loop and the forward sweep do nothing, c stays 0, and the result is the
  // straight line through both knots.
  for (int32_t i = 1; i <= K - 2; ++i) {
    h[i] = static_cast<double>(x[i + 1] - x[i]);
    if (h[i] == 0.0) ReportZeroWidth(console, x, K, i, N);
    const double s = static_cast<double>(x[i + 1] - x[i - 1]);
    // Three times the change of slope at knot i, over a common denominator. Knots 0, 2, 4 with
    // values 0, 1, 0 give 3 * (0 + (0 - 4)) / 4 = -3.
    alpha[i] = (3.0 * (h[i] * y[i - 1] + (h[i - 1] * y[i + 1] - s * y[i]))) / (h[i - 1] * h[i]);
  }

  // Forward sweep with a natural start.
  mu[0] = 0.0;
  z[0] = 0.0;
  for (int32_t i = 1; i <= K - 2; ++i) {
    // For strictly increasing knots mu stays below 1/2, so this pivot is positive and needs no row
    // exchange. In the example above it is 8, giving mu = 0.25 and z = -0.375.
    const double l = static_cast<double>(2 * (x[i + 1] - x[i - 1])) - mu[i - 1] * h[i - 1];
    mu[i] = h[i] / l;
    z[i] = (alpha[i] - z[i - 1] * h[i - 1]) / l;
  }

  // Natural end and back substitution.
  z[K - 1] = 0.0;
  c[K - 1] = 0.0;
  // Runs downwards because c[i] needs c[i + 1]; b and d in turn need both.
  for (int32_t i = K - 2; i >= 0; --i) {
    c[i] = z[i] - mu[i] * c[i + 1];
    b[i] = (y[i + 1] - y[i]) / h[i] - ((2.0 * c[i] + c[i + 1]) * h[i]) / 3.0;
    d[i] = (c[i + 1] - c[i]) / (3.0 * h[i]);
  }

  int32_t i = FirstInterval(K, x, N);

  for (int32_t j = 0; j < N; ++j) {
    const double dx = static_cast<double>(j - x[i]);
    // ReportSplineNaNs repeats this exact grouping of operations; change both together or their
    // NaN reports may differ.
    const double v = ((y[i] + b[i] * dx) + (c[i] * dx) * dx) + ((d[i] * dx) * dx) * dx;
    out[j] = v;
    if (std::isnan(v)) ReportNaN(console, x, K, i, j, d[i], N);
    // Advancing after the evaluation puts a sample that lies on a knot in the interval to its
    // left. The equality test suffices because strictly increasing integer knots are each met in
    // turn. Past the last knot the final cubic is extended.
    if (j == x[i + 1] && i < K - 2) ++i;
  }
}

void ReportSplineNaNs(int32_t K, const int32_t* x, const double* y, const double* b,
                      const double* c, int32_t N, const vardel::EventSink& console) {
  if (!console) return;
  // SplineInto's start and walk, with d of each interval formed as it is
  // entered.
  int32_t i = FirstInterval(K, x, N);
  const auto cubic = [&](int32_t at) {
    return (c[at + 1] - c[at]) / (3.0 * static_cast<double>(x[at + 1] - x[at]));
  };
  double d = cubic(i);
  for (int32_t j = 0; j < N; ++j) {
    const double dx = static_cast<double>(j - x[i]);
    const double v = ((y[i] + b[i] * dx) + (c[i] * dx) * dx) + ((d * dx) * dx) * dx;
    if (std::isnan(v)) ReportNaN(console, x, K, i, j, d, N);
    // The index moves first, so d belongs to the interval the next sample uses.
    if (j == x[i + 1] && i < K - 2) d = cubic(++i);
  }
}

// Reflects the first extremum about 0 and the last about N: with N = 100, positions 3 and 95 give
// -3 and 105. Needs k >= 1, and pos[0] > 0 to keep the knots distinct. Only the two outer slots
// are written, so pos may point at kx + 1.
int32_t MirrorEnds(int32_t k, const int32_t* pos, const double* val, int32_t N, int32_t* kx,
                   double* ky) {
  kx[0] = -pos[0];
  ky[0] = val[0];
  kx[k + 1] = 2 * N - pos[k - 1];
  ky[k + 1] = val[k - 1];
  return k + 2;
}

int32_t MirrorKnots(int32_t k, const int32_t* pos, const double* val, int32_t N, int32_t* kx,
                    double* ky) {
  for (int32_t m = 0; m < k; ++m) {
    kx[m + 1] = pos[m];
    ky[m + 1] = val[m];
  }
  return MirrorEnds(k, pos, val, N, kx, ky);
}

int32_t Mirror2Ends(int32_t k, const int32_t* pos, const double* val, int32_t N, int32_t a,
                    int32_t b, int32_t* kx, double* ky) {
  // A symmetry point on the list's own extremum is not reflected onto itself.
  const int32_t left = (a == pos[0]) ? 1 : 0;
  kx[0] = 2 * a - pos[left + 1];
  ky[0] = val[left + 1];
  kx[1] = 2 * a - pos[left];
  ky[1] = val[left];

  // Skipping an extremum reads one further inwards, hence k >= 3. For positions 10, 20, 30 and b =
  // 30, the new knots are 40 and 50.
  const int32_t right = (b == pos[k - 1]) ? k - 2 : k - 1;
  kx[k + 2] = 2 * b - pos[right];
  ky[k + 2] = val[right];
  kx[k + 3] = 2 * b - pos[right - 1];
  ky[k + 3] = val[right - 1];

  // The outermost knots must lie at or beyond the signal ends.
  if (kx[0] > 0) kx[0] = -kx[0];
  if (kx[k + 3] < N) kx[k + 3] = 2 * N - kx[k + 3];
  return k + 4;
}

int32_t Mirror2Knots(int32_t k, const int32_t* pos, const double* val, int32_t N, int32_t a,
                     int32_t b, int32_t* kx, double* ky) {
  for (int32_t m = 0; m < k; ++m) {
    kx[m + 2] = pos[m];
    ky[m + 2] = val[m];
  }
  return Mirror2Ends(k, pos, val, N, a, b, kx, ky);
}

void SplineMirrorInto(SplineWorkspace& ws, int32_t k, const int32_t* pos, const double* val,
                      int32_t N, double* out, const vardel::EventSink& console) {
  // Must come before data() is taken, and must cover the full count k + 2 so the solver's own
  // reserve leaves the knots in place.
  ws.reserve(k + 2);
  const int32_t K = MirrorKnots(k, pos, val, N, ws.knot_x.data(), ws.knot_y.data());
  SplineInto(ws, K, ws.knot_x.data(), ws.knot_y.data(), N, out, console);
}

void SplineMirror2Into(SplineWorkspace& ws, int32_t k, const int32_t* pos, const double* val,
                       int32_t N, int32_t a, int32_t b, double* out,
                       const vardel::EventSink& console) {
  ws.reserve(k + 4);
  const int32_t K = Mirror2Knots(k, pos, val, N, a, b, ws.knot_x.data(), ws.knot_y.data());
  SplineInto(ws, K, ws.knot_x.data(), ws.knot_y.data(), N, out, console);
}

std::vector<double> Spline(int32_t K, std::span<const int32_t> x, std::span<const double> y,
                           int32_t N, const vardel::EventSink& console) {
  // N must not be negative, since the cast would turn it into a huge length. K is not checked
  // against the spans' sizes.
  std::vector<double> out(static_cast<std::size_t>(N));
  SplineWorkspace ws;
  SplineInto(ws, K, x.data(), y.data(), N, out.data(), console);
  return out;
}

std::vector<double> SplineMirror(int32_t k, std::span<const int32_t> pos,
                                 std::span<const double> val, int32_t N,
                                 const vardel::EventSink& console) {
  std::vector<double> out(static_cast<std::size_t>(N));
  SplineWorkspace ws;
  SplineMirrorInto(ws, k, pos.data(), val.data(), N, out.data(), console);
  return out;
}

std::vector<double> SplineMirror2(int32_t k, std::span<const int32_t> pos,
                                  std::span<const double> val, int32_t N, int32_t a, int32_t b,
                                  const vardel::EventSink& console) {
  std::vector<double> out(static_cast<std::size_t>(N));
  SplineWorkspace ws;
  SplineMirror2Into(ws, k, pos.data(), val.data(), N, a, b, out.data(), console);
  return out;
}

}  // namespace vardel::detail
