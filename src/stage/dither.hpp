// The dither's noise: standard normal values counted from (seed, stream,
// sample) alone, from integer arithmetic and + - * / and sqrt only, so that
// any machine, compiler and thread count gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vardel::detail {

// SplitMix64's output function (Steele, Lea and Flood 2014): a bijection of
// the 64-bit words.
uint64_t Mix64(uint64_t z);

// Word n (from 0) of SplitMix64 seeded with `state`: Mix64(state + (n + 1) γ).
uint64_t SplitMixWord(uint64_t state, uint64_t n);

// The natural logarithm of a positive normal double, from its exponent bits
// and an atanh series of 11 terms in a fixed order: no libm call.
double LogOfNormal(double s);

// The standard normal value of sample `index` of stream `stream` under
// `seed` (Marsaglia's polar method, the first of its pair).
double DitherNormal(uint64_t seed, int32_t stream, uint64_t index);

// values[k] = DitherNormal(seed, stream, first + k), on `threads` threads
// (0: the OpenMP default); any count, same bits.
void FillDitherNormals(std::span<double> values, uint64_t seed, int32_t stream, uint64_t first,
                       int32_t threads);

// signal[k] = signal[k] + rms * DitherNormal(seed, stream, k), on `threads` threads.
void AddDither(std::span<double> signal, double rms, uint64_t seed, int32_t stream,
               int32_t threads);

}  // namespace vardel::detail
