/*
 * Puts the samples in bit-reversed order in place, then merges them in stages of length 2, 4 and
 * so on up to n. One factor vector, refilled before each stage, serves all blocks of that stage.
 */
#include "fourier/transform.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace vardel::detail {

namespace {

// The factors of a stage of `length`, for k = 0 .. length / 2 - 1.
void StageFactors(std::size_t length, Twiddles twiddles, std::vector<std::complex<double>>& w) {
  const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
  // Half the factors suffice: the other half are these negated, which the butterfly covers by
  // subtracting.
  w.resize(length / 2);
  if (twiddles == Twiddles::each_own) {
    for (std::size_t k = 0; k < w.size(); ++k) {
      w[k] = {std::cos(angle * static_cast<double>(k)), std::sin(angle * static_cast<double>(k))};
    }
    return;
  }
  const double step_re = std::cos(angle);
  const double step_im = std::sin(angle);
  double re = 1.0;
  double im = 0.0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    w[k] = {re, im};
    // The product written out, as the complex multiplication rounds it for
    // finite factors.
    const double next_re = re * step_re - im * step_im;
    const double next_im = re * step_im + im * step_re;
    // Assigned only now, since both products need the old re and im.
    re = next_re;
    im = next_im;
  }
}

}  // namespace

void Transform(std::span<std::complex<double>> x, Twiddles twiddles) {
  const std::size_t n = x.size();
  // Bit-reversed order, so that each stage combines neighbouring halves.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    // Adds one to j with its bits mirrored, the carry running downwards: for n = 8, j goes 4, 2,
    // 6, 1, 5, 3, 7.
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    // Each pair comes up twice; the test keeps the second visit from undoing the swap.
    if (i < j) std::swap(x[i], x[j]);
  }
  std::vector<std::complex<double>> w;
  for (std::size_t length = 2; length <= n; length <<= 1) {
    StageFactors(length, twiddles, w);
    const std::size_t half = length / 2;
    for (std::size_t start = 0; start < n; start += length) {
      for (std::size_t k = 0; k < half; ++k) {
        std::complex<double>& a = x[start + k];
        std::complex<double>& b = x[start + k + half];
        const double wr = w[k].real();
        const double wi = w[k].imag();
        const double tr = wr * b.real() - wi * b.imag();
        const double ti = wr * b.imag() + wi * b.real();
        // b goes first, because both results need the old a.
        b = {a.real() - tr, a.imag() - ti};
        a = {a.real() + tr, a.imag() + ti};
      }
    }
  }
}

}  // namespace vardel::detail
