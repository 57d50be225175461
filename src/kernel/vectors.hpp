// Vectors of four doubles for the fast kernels: one AVX2 register where
// RunKernel builds a body with AVX2, two SSE registers where it builds it for
// the baseline; their loads, stores and conversions. Shared by the envelopes'
// solve and evaluation and by Higuchi's estimator.
#pragma once

#include <cstdint>
#include <cstring>

namespace vardel::detail {

// Four doubles; a lane mask or the bits of four doubles; four 32-bit integers.
typedef double Vec4 __attribute__((vector_size(32)));
typedef int64_t Mask4 __attribute__((vector_size(32)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// Helpers that take or return 256-bit vectors are always inlined: a copy
// compiled for the baseline target returns them in memory, where the AVX2
// clones that call it expect a register.
template <typename V, typename T>
__attribute__((always_inline)) inline V Load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V, typename T>
__attribute__((always_inline)) inline void Store(T* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

__attribute__((always_inline)) inline Vec4 ToDouble(Int4 v) {
  return __builtin_convertvector(v, Vec4);
}

// Eight 32-bit lanes: a permutation of a Vec4's doubles, two lanes each.
typedef int32_t Int8 __attribute__((vector_size(32)));

// Two doubles, one SSE register of the baseline; a lane mask of them.
typedef double Vec2 __attribute__((vector_size(16)));
typedef int64_t Mask2 __attribute__((vector_size(16)));

// |v| by clearing the sign bits, as fabs does.
__attribute__((always_inline)) inline Vec4 Abs(Vec4 v) {
  return reinterpret_cast<Vec4>(reinterpret_cast<Mask4>(v) & INT64_MAX);
}
__attribute__((always_inline)) inline Vec2 Abs(Vec2 v) {
  return reinterpret_cast<Vec2>(reinterpret_cast<Mask2>(v) & INT64_MAX);
}

}  // namespace vardel::detail
