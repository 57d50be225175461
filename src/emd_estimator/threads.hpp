// Thread counts for the parallel passes, from OpenMP (OMP_NUM_THREADS).
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

inline int32_t DefaultThreads() {
#ifdef _OPENMP
  return static_cast<int32_t>(omp_get_max_threads());
#else
  return 1;
#endif
}

inline std::size_t ThreadIndex() {
#ifdef _OPENMP
  return static_cast<std::size_t>(omp_get_thread_num());
#else
  return 0;
#endif
}
