// The one discrete Fourier transform of the tool: an in-place radix-2
// transform, under the spectra of vardel-inspect's figure and the energy
// share of the listening pages.
#pragma once

#include <complex>
#include <span>

namespace vardel::detail {

// How the butterflies' factors e^(-2 pi i k / L) of a stage of length L are
// made. Both give the same transform within rounding; each caller keeps
// the one its figures have always been computed with, so that they stay
// bit for bit.
enum class Twiddles {
  each_own,       // each from its own cosine and sine: the more accurate
  by_recurrence,  // each the one before times e^(-2 pi i / L)
};

// Replaces `x` (its size a power of two; 0 and 1 leave it as it is) by its
// transform X[k] = sum_j x[j] e^(-2 pi i j k / n), unscaled.
void Transform(std::span<std::complex<double>> x, Twiddles twiddles);

}  // namespace vardel::detail
