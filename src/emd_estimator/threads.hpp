// Thread counts for the parallel passes: the one rule that turns a caller's
// request into a count (every pass and every program asks it), and the index
// of the calling thread inside a parallel region.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vardel::detail {

inline int32_t DefaultThreads() {
#ifdef _OPENMP
  return static_cast<int32_t>(omp_get_max_threads());
#else
  return 1;
#endif
}

// The threads a pass runs on: `requested` when it is 1 or more, else the
// OpenMP default (OMP_NUM_THREADS, else the processors the process may use),
// at least 1. Any count gives the same bits.
inline int32_t ThreadCount(int32_t requested = 0) {
  return requested > 0 ? requested : (DefaultThreads() > 1 ? DefaultThreads() : 1);
}

inline std::size_t ThreadIndex() {
#ifdef _OPENMP
  return static_cast<std::size_t>(omp_get_thread_num());
#else
  return 0;
#endif
}

}  // namespace vardel::detail
