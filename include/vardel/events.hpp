// What a decomposition tells its caller as it goes, as values: the spline's
// report of a knot interval of zero width and of a value that is NaN. The
// numeric code hands them to a sink and prints nothing; a program prints
// them (EventLines gives the Vardel program's lines).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vardel {

struct DecomposeEvent {
  enum class Kind {
    zero_width,  // knots x[interval] and x[interval + 1] coincide
    nan_value,   // the spline's value at `sample` is NaN
  };
  Kind kind = Kind::zero_width;
  int32_t interval = 0;    // i, the knot interval
  int32_t sample = 0;      // nan_value: the sample whose value is NaN
  double cubic = 0.0;      // nan_value: the interval's cubic coefficient d[i]
  int32_t knot_count = 0;  // K
  int32_t samples = 0;     // N, the samples the spline is evaluated at
  // Knot positions x[i-2] .. x[i+2]; has_knot says which of them exist.
  int32_t knots[5] = {0, 0, 0, 0, 0};
  bool has_knot[5] = {false, false, false, false, false};
};

using EventSink = std::function<void(const DecomposeEvent&)>;

// The two console lines the Vardel program prints for `event`, without
// their line ends.
std::vector<std::string> EventLines(const DecomposeEvent& event);

}  // namespace vardel
