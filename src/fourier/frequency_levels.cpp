// The public spectrum over the one transform.
#include "vardel/frequency_levels.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "fourier/transform.hpp"

namespace vardel {

namespace {

// The segments the figure averages: at most this many samples, at least
// this many.
constexpr std::size_t kLongestSegment = 65536;
constexpr std::size_t kShortestSegment = 2048;

}  // namespace

std::size_t SpectrumSegment(std::size_t samples) {
  std::size_t length = kShortestSegment;
  while (length * 2 <= kLongestSegment && length * 8 <= samples) length *= 2;
  return length;
}

std::vector<double> SpectrumLevels(std::span<const double> signal, std::size_t length) {
  std::vector<double> window(length);
  double window_sum = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                     static_cast<double>(length));
    window_sum += window[i];
  }
  // The signal scaled by a power of two to a largest magnitude in [1, 2):
  // squared, samples beyond about 1e154 would overflow and those below about
  // 1e-154 vanish; the scale comes back as decibels at the end.
  double largest = 0.0;
  for (const double v : signal) {
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  }
  const int exponent = largest > 0.0 ? std::ilogb(largest) : 0;
  std::vector<double> power(length / 2 + 1, 0.0);
  std::vector<std::complex<double>> segment(length);
  std::size_t segments = 0;
  for (std::size_t start = 0; segments == 0 || start + length <= signal.size();
       start += length / 2) {
    for (std::size_t i = 0; i < length; ++i) {
      const double v = start + i < signal.size() ? signal[start + i] : 0.0;
      segment[i] = {std::isfinite(v) ? std::ldexp(v, -exponent) * window[i] : 0.0, 0.0};
    }
    detail::Transform(segment, detail::Twiddles::each_own);
    for (std::size_t k = 0; k < power.size(); ++k) {
      const double re = segment[k].real();
      const double im = segment[k].imag();
      power[k] += re * re + im * im;
    }
    ++segments;
  }
  // A sine of amplitude A gives |X| = A * window_sum / 2 at its bin.
  const double unit = 0.25 * window_sum * window_sum * static_cast<double>(segments);
  const double scale_db = 20.0 * std::log10(2.0) * static_cast<double>(exponent);
  for (double& p : power) p = 10.0 * std::log10(std::max(p / unit, 1e-300)) + scale_db;
  return power;
}

}  // namespace vardel
