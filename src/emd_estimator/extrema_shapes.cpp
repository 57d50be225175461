#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "emd_estimator/emd_estimator.hpp"
#include "system/threads.hpp"

namespace {

// Most pieces the marking splits into.
constexpr int32_t kMostMarkPieces = 64;

}  // namespace

namespace vardel::detail {

namespace {

// Shapes of samples from .. to-1 (each within 1 .. n-2) into the bit words,
// and the sign changes ending at those samples. `from` is 1 or a multiple of
// 64, so each word belongs to one call.
int32_t MarkRangePlain(const double* p, int32_t from, int32_t to, uint64_t* max_bits,
                       uint64_t* min_bits) {
  int32_t crossings = 0;
  for (int32_t i = from; i < to; ++i) {
    const double left = p[i - 1];
    const double v = p[i];
    const double right = p[i + 1];
    const uint64_t max_shape = (left <= v) & (v > right);
    const uint64_t min_shape = (left >= v) & (v < right);
    const uint64_t bit = uint64_t{1} << (i % 64);
    max_bits[i / 64] = (max_bits[i / 64] & ~bit) | (max_shape << (i % 64));
    min_bits[i / 64] = (min_bits[i / 64] & ~bit) | (min_shape << (i % 64));
    crossings += (left * v < 0.0);
  }
  return crossings;
}

__attribute__((target("avx2"))) int32_t MarkRangeAvx2(const double* p, int32_t from, int32_t to,
                                                      uint64_t* max_bits, uint64_t* min_bits) {
  int32_t crossings = 0;
  int32_t i = from;
  // Up to the first word boundary one sample at a time.
  const int32_t aligned = std::min(to, (from + 63) / 64 * 64);
  crossings += MarkRangePlain(p, i, aligned, max_bits, min_bits);
  i = aligned;
  const __m256d zero = _mm256_setzero_pd();
  for (; i + 64 <= to; i += 64) {
    uint64_t max_word = 0;
    uint64_t min_word = 0;
    for (int32_t q = 0; q < 64; q += 4) {
      const __m256d left = _mm256_loadu_pd(p + i + q - 1);
      const __m256d v = _mm256_loadu_pd(p + i + q);
      const __m256d right = _mm256_loadu_pd(p + i + q + 1);
      const __m256d is_max =
          _mm256_and_pd(_mm256_cmp_pd(left, v, _CMP_LE_OQ), _mm256_cmp_pd(v, right, _CMP_GT_OQ));
      const __m256d is_min =
          _mm256_and_pd(_mm256_cmp_pd(left, v, _CMP_GE_OQ), _mm256_cmp_pd(v, right, _CMP_LT_OQ));
      const __m256d crossing = _mm256_cmp_pd(_mm256_mul_pd(left, v), zero, _CMP_LT_OQ);
      max_word |= static_cast<uint64_t>(_mm256_movemask_pd(is_max)) << q;
      min_word |= static_cast<uint64_t>(_mm256_movemask_pd(is_min)) << q;
      crossings += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(crossing)));
    }
    max_bits[i / 64] = max_word;
    min_bits[i / 64] = min_word;
  }
  return crossings + MarkRangePlain(p, i, to, max_bits, min_bits);
}

// The same 64 samples a word with the baseline's SSE2, two samples a
// vector: the bit-by-bit loop above measured a third of a baseline
// iteration on tones, where every other sample or so is marked.
int32_t MarkRangeSse2(const double* p, int32_t from, int32_t to, uint64_t* max_bits,
                      uint64_t* min_bits) {
  int32_t crossings = 0;
  int32_t i = from;
  const int32_t aligned = std::min(to, (from + 63) / 64 * 64);
  crossings += MarkRangePlain(p, i, aligned, max_bits, min_bits);
  i = aligned;
  const __m128d zero = _mm_setzero_pd();
  for (; i + 64 <= to; i += 64) {
    uint64_t max_word = 0;
    uint64_t min_word = 0;
    for (int32_t q = 0; q < 64; q += 2) {
      const __m128d left = _mm_loadu_pd(p + i + q - 1);
      const __m128d v = _mm_loadu_pd(p + i + q);
      const __m128d right = _mm_loadu_pd(p + i + q + 1);
      const __m128d is_max = _mm_and_pd(_mm_cmple_pd(left, v), _mm_cmpgt_pd(v, right));
      const __m128d is_min = _mm_and_pd(_mm_cmpge_pd(left, v), _mm_cmplt_pd(v, right));
      const auto crossing =
          static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(_mm_mul_pd(left, v), zero)));
      max_word |= static_cast<uint64_t>(_mm_movemask_pd(is_max)) << q;
      min_word |= static_cast<uint64_t>(_mm_movemask_pd(is_min)) << q;
      // Two bits: no population count instruction in the baseline set.
      crossings += static_cast<int32_t>((crossing & 1U) + (crossing >> 1));
    }
    max_bits[i / 64] = max_word;
    min_bits[i / 64] = min_word;
  }
  return crossings + MarkRangePlain(p, i, to, max_bits, min_bits);
}

}  // namespace

void ClearShapeEdges(int32_t n, uint64_t* max_bits, uint64_t* min_bits) {
  const std::size_t words = static_cast<std::size_t>(n < 0 ? 0 : n) / 64 + 1;
  if (n < 2) {
    std::memset(max_bits, 0, words * sizeof(uint64_t));
    std::memset(min_bits, 0, words * sizeof(uint64_t));
    return;
  }
  // Bits of sample 0 and of samples n-1 onwards stay clear.
  max_bits[0] = min_bits[0] = 0;
  max_bits[words - 1] = min_bits[words - 1] = 0;
  max_bits[(n - 1) / 64] = min_bits[(n - 1) / 64] = 0;
}

int32_t MarkShapeRange(const double* p, int32_t from, int32_t to, uint64_t* max_bits,
                       uint64_t* min_bits, Kernel kernel) {
  // The AVX2 intrinsics need a function built for AVX2 of their own, so
  // this kernel picks between two functions rather than using RunKernel.
  if (from >= to) return 0;
  switch (Supported(kernel)) {
    case Kernel::vector:
      return MarkRangeAvx2(p, from, to, max_bits, min_bits);
    case Kernel::baseline:
      return MarkRangeSse2(p, from, to, max_bits, min_bits);
    case Kernel::plain:
      break;
  }
  return MarkRangePlain(p, from, to, max_bits, min_bits);
}

int32_t MarkExtremumShapes(const double* p, int32_t n, uint64_t* max_bits, uint64_t* min_bits,
                           Team& team, int32_t chunks, Kernel kernel) {
  ClearShapeEdges(n, max_bits, min_bits);
  if (n < 2) return 0;
  int32_t crossings = EndCrossing(p, n);
  const int32_t interior_end = n - 1;
  // One piece per thread of the team, each on whole words.
  int32_t piece_crossings[kMostMarkPieces] = {};
  chunks = std::clamp(chunks, 1, kMostMarkPieces);
  team.run(chunks, [&](int32_t chunk, int32_t pieces) {
    // Piece borders on word boundaries, so no two threads share a word.
    const auto border = [&](int32_t c) {
      if (c == 0) return 1;
      if (c == pieces) return interior_end;
      const auto at = static_cast<int32_t>(static_cast<int64_t>(interior_end) * c / pieces);
      return std::clamp(at / 64 * 64, 1, interior_end);
    };
    piece_crossings[chunk] =
        MarkShapeRange(p, border(chunk), border(chunk + 1), max_bits, min_bits, kernel);
  });
  for (const int32_t piece : piece_crossings) crossings += piece;
  return crossings;
}

namespace {

// Kind of the last marked sample before word `w` (true for a maximum), or
// `before_all` when there is none.
bool KindBefore(const uint64_t* max_bits, const uint64_t* min_bits, int32_t w, bool before_all) {
  for (int32_t q = w - 1; q >= 0; --q) {
    const uint64_t marked = max_bits[q] | min_bits[q];
    if (marked != 0) return ((max_bits[q] >> (63 - __builtin_clzll(marked))) & 1) != 0;
  }
  return before_all;
}

struct KeptCounts {
  int32_t maxima = 0;
  int32_t minima = 0;
};

// How many maxima and minima the alternation walk keeps in words first ..
// end-1, from the kind of the last marked sample before them (`previous`,
// true for a maximum), 64 samples at a time: a marked sample is kept when
// the last marked sample before it is of the other kind, and that kind,
// for every bit at once, is the carry into the bit of the sum of ~minima
// and maxima (a maximum generates a carry, a minimum kills it, an unmarked
// sample passes it on; the two marks never share a sample). The walk that
// writes the lists then only needs where its piece starts.
KeptCounts CountKept(const uint64_t* max_bits, const uint64_t* min_bits, int32_t first, int32_t end,
                     bool previous) {
  KeptCounts counts;
  unsigned char carry = previous ? 1 : 0;
  for (int32_t w = first; w < end; ++w) {
    const uint64_t maxima = max_bits[w];
    const uint64_t minima = min_bits[w];
    const uint64_t passes = ~minima;
    unsigned long long sum = 0;
    carry = _addcarry_u64(carry, passes, maxima, &sum);
    // Bit j: whether the last marked sample below j (or before the words)
    // is a maximum.
    const uint64_t after_max = sum ^ passes ^ maxima;
    counts.maxima += __builtin_popcountll(maxima & ~after_max);
    counts.minima += __builtin_popcountll(minima & after_max);
  }
  return counts;
}

// Most pieces the walk splits into; more threads walk as many pieces.
constexpr int32_t kMostWalkPieces = 64;

}  // namespace

void WalkMarkedExtrema(const double* p, int32_t n, const uint64_t* max_bits,
                       const uint64_t* min_bits, Team& team, int32_t chunks,
                       const ExtremaLists& lists, const KeptWords& kept, int32_t& n_min,
                       int32_t& n_max) {
  n_min = 0;
  n_max = 0;
  if (n < 3) return;
  const int32_t words = (n - 2) / 64 + 1;
  const int32_t pieces = std::clamp(std::min(chunks, words), 1, kMostWalkPieces);
  // The serial walk awaits a maximum first when p[1] > p[0]: as if a minimum
  // came before the signal.
  const bool before_all = !(p[1] > p[0]);
  int32_t piece_max[kMostWalkPieces];
  int32_t piece_min[kMostWalkPieces];
  const auto first_word = [&](int32_t c) {
    return static_cast<int32_t>(static_cast<int64_t>(words) * c / pieces);
  };
  team.run(pieces, [&](int32_t c, int32_t threads) {
    // With fewer threads than pieces each thread walks every threads-th.
    for (int32_t piece = c; piece < pieces; piece += threads) {
      const KeptCounts counts =
          CountKept(max_bits, min_bits, first_word(piece), first_word(piece + 1),
                    KindBefore(max_bits, min_bits, first_word(piece), before_all));
      piece_max[piece] = counts.maxima;
      piece_min[piece] = counts.minima;
    }
    // Every piece's counts are in.
    team.barrier();
    for (int32_t piece = c; piece < pieces; piece += threads) {
      int32_t at_max = 0;
      int32_t at_min = 0;
      for (int32_t q = 0; q < piece; ++q) {
        at_max += piece_max[q];
        at_min += piece_min[q];
      }
      WalkKeptExtrema(
          max_bits, min_bits, first_word(piece), first_word(piece + 1),
          KindBefore(max_bits, min_bits, first_word(piece), before_all),
          [&](int32_t i, bool is_max) {
            if (is_max) {
              lists.max_y[at_max] = p[i];
              lists.max_x[at_max] = i;
              ++at_max;
            } else {
              lists.min_y[at_min] = p[i];
              lists.min_x[at_min] = i;
              ++at_min;
            }
          },
          &kept);
    }
  });
  for (int32_t c = 0; c < pieces; ++c) {
    n_max += piece_max[c];
    n_min += piece_min[c];
  }
}

}  // namespace vardel::detail
