// A signal's spectrum as vardel-inspect's figure shows it: the averaged
// power of Hann-windowed, half-overlapping segments, in decibels.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vardel {

// The length of the segments for a signal of `samples`: a power of two
// from 2048 to 65536, at most a quarter of the signal where it is long
// enough, so that seven or more half-overlapping segments are averaged.
std::size_t SpectrumSegment(std::size_t samples);

// The averaged power of the Hann-windowed, half-overlapping segments of
// `signal` (`length` a power of two), bins 0 .. length / 2, in dB where a
// sine of amplitude 1 at a bin's frequency reads 0 dB; samples that are
// not finite count as 0. A signal shorter than one segment is one segment
// padded with zeros. Any magnitude a double holds reads right: the signal
// is scaled by a power of two before it is squared.
std::vector<double> SpectrumLevels(std::span<const double> signal, std::size_t length);

}  // namespace vardel
