// The texts of numbers and events that more than one program prints: the
// spline's console lines, a threshold's shortest text, the first-IMF
// average as the Vardel program prints it.
#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "vardel/events.hpp"
#include "vardel/vardel.hpp"

namespace vardel {

namespace {

// A knot that does not exist is shown as this marker, never as a number.
std::string Knot(const DecomposeEvent& event, int at) {
  return event.has_knot[at] ? std::to_string(event.knots[at]) : std::string("(none)");
}

}  // namespace

std::vector<std::string> EventLines(const DecomposeEvent& e) {
  const std::string x_i = Knot(e, 2);
  const std::string x_next = Knot(e, 3);
  if (e.kind == DecomposeEvent::Kind::zero_width) {
    return {"Deu zebra no h para x[i] = " + x_next + " / i = " + std::to_string(e.interval + 1) +
                " / fim = " + std::to_string(e.samples),
            "x[i-2] = " + Knot(e, 0) + ", x[i-1] = " + Knot(e, 1) + ", x[i] = " + x_i +
                ", x[i+1] = " + x_next};
  }
  // The coefficient in the console stream's default format.
  std::ostringstream d;
  d << e.cubic;
  return {" Erro no output[" + std::to_string(e.sample) + "]. / d[i] = " + d.str() +
              ". i = " + std::to_string(e.interval) + ". n = " + std::to_string(e.knot_count),
          Knot(e, 0) + " / " + Knot(e, 1) + " / " + x_i + " / " + x_next + " / " + Knot(e, 4) +
              " / " + std::to_string(e.samples)};
}

std::string ThresholdText(double threshold) {
  if (std::isnan(threshold)) return "nan";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, threshold);
  return {text, result.ptr};
}

std::string AverageText(double average) {
  std::ostringstream text;
  text << average;
  return text.str();
}

}  // namespace vardel
