#include "Sonmark/Platform/ModelRuntime/Kernels/SingleThreadGemv.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace sonmark::SingleThreadGemv {

namespace {

using LinearAlgebra::Transpose;

// Built for AVX2 and FMA whatever the build's target, and called only where the processor has
// them. Their loops over rows and vectors are unrolled whatever the optimisation level: left as
// loops, the sums live in memory, and a product from the caches took 2.5 times as long.
#define SONMARK_VECTOR_KERNEL __attribute__((target("avx2,fma")))

SONMARK_VECTOR_KERNEL float sumOf(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

SONMARK_VECTOR_KERNEL void store(float* y, float alpha, float sum, float beta) {
  *y = beta == 0.0f ? alpha * sum : alpha * sum + beta * *y;
}

// y[r] = alpha · A[r, :] · x + beta · y[r] for Rows rows of A as dot products with x, each load
// of x serving all of them. Twelve rows at a time read twelve streams of weights at once: on
// the 15-core EPYC, a 2560 × 640 product from memory took 0.95 of OpenBLAS's time single-threaded,
// eight rows 0.98, four rows with two sums a row 1.2.
template <std::size_t Rows>
SONMARK_VECTOR_KERNEL void dotRows(std::size_t n, float alpha, const float* a, std::size_t lda, const float* x,
                                   float beta, float* y) {
  __m256 sums[Rows];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < Rows; ++i) sums[i] = _mm256_setzero_ps();
  std::size_t c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256 inputs = _mm256_loadu_ps(x + c);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < Rows; ++i) sums[i] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i * lda + c), inputs, sums[i]);
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < Rows; ++i) {
    float sum = sumOf(sums[i]);
    for (std::size_t k = c; k < n; ++k) sum += a[i * lda + k] * x[k];
    store(y + i, alpha, sum, beta);
  }
}

// y[j] += Σ_i scaled[i] · A[i, j] over Rows rows of A, streamed together into the outputs, so
// that y is read and written once for all of them. Eight rows at a time matched OpenBLAS on a
// 640 × 8192 product, and on a part 560 wide.
template <std::size_t Rows>
SONMARK_VECTOR_KERNEL void addRows(std::size_t n, const float* a, std::size_t lda, const float* scaled, float* y) {
  __m256 factor[Rows];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < Rows; ++i) factor[i] = _mm256_set1_ps(scaled[i]);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 sum = _mm256_loadu_ps(y + j);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < Rows; ++i) sum = _mm256_fmadd_ps(_mm256_loadu_ps(a + i * lda + j), factor[i], sum);
    _mm256_storeu_ps(y + j, sum);
  }
  for (; j < n; ++j) {
    float sum = y[j];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < Rows; ++i) sum = std::fma(a[i * lda + j], scaled[i], sum);
    y[j] = sum;
  }
}

// y[j] += Σ_r scaled[r] · A[r, j] over `rows` rows for Vectors · 8 outputs held in registers
// through all the rows: for a part a few dozen outputs wide, streaming y for every few rows costs
// more than the products. On parts 48 and 96 wide this took 0.7 to 1.0 of OpenBLAS's time, where
// four rows at a time into y took 1.07 to 1.2; on wide products it took several times as long,
// each block reading its few lines from every row again. Up to four vectors keep two sums each,
// for even and odd rows, so that the multiply-adds do not wait on one another row after row.
template <std::size_t Vectors>
SONMARK_VECTOR_KERNEL void addColumns(std::size_t rows, const float* a, std::size_t lda, const float* scaled,
                                      float* y) {
  constexpr std::size_t kSets = Vectors <= 4 ? 2 : 1;
  __m256 sums[kSets][Vectors];
#pragma GCC unroll 16
  for (std::size_t k = 0; k < Vectors; ++k) {
    sums[0][k] = _mm256_loadu_ps(y + 8 * k);
    if constexpr (kSets == 2) sums[1][k] = _mm256_setzero_ps();
  }
  std::size_t r = 0;
  for (; r + kSets <= rows; r += kSets) {
#pragma GCC unroll 2
    for (std::size_t set = 0; set < kSets; ++set) {
      const __m256 factor = _mm256_broadcast_ss(scaled + r + set);
      const float* row = a + (r + set) * lda;
#pragma GCC unroll 16
      for (std::size_t k = 0; k < Vectors; ++k) {
        sums[set][k] = _mm256_fmadd_ps(_mm256_loadu_ps(row + 8 * k), factor, sums[set][k]);
      }
    }
  }
  if (r < rows) {
    const __m256 factor = _mm256_broadcast_ss(scaled + r);
#pragma GCC unroll 16
    for (std::size_t k = 0; k < Vectors; ++k) {
      sums[0][k] = _mm256_fmadd_ps(_mm256_loadu_ps(a + r * lda + 8 * k), factor, sums[0][k]);
    }
  }
#pragma GCC unroll 16
  for (std::size_t k = 0; k < Vectors; ++k) {
    if constexpr (kSets == 2) sums[0][k] = _mm256_add_ps(sums[0][k], sums[1][k]);
    _mm256_storeu_ps(y + 8 * k, sums[0][k]);
  }
}

// The same for outputs [0, n) of a narrow part: blocks of 64, then the vectors left in one block,
// then the rest one by one.
SONMARK_VECTOR_KERNEL void addNarrowColumns(std::size_t rows, std::size_t n, const float* a, std::size_t lda,
                                            const float* scaled, float* y) {
  std::size_t j = 0;
  for (; j + 64 <= n; j += 64) addColumns<8>(rows, a + j, lda, scaled, y + j);
  const std::size_t vectors = (n - j) / 8;
  using Block = void (*)(std::size_t, const float*, std::size_t, const float*, float*);
  static constexpr Block kBlocks[] = {nullptr,        addColumns<1>, addColumns<2>, addColumns<3>,
                                      addColumns<4>, addColumns<5>, addColumns<6>, addColumns<7>};
  if (vectors > 0) {
    kBlocks[vectors](rows, a + j, lda, scaled, y + j);
    j += 8 * vectors;
  }
  for (; j < n; ++j) {
    float sum = y[j];
    for (std::size_t r = 0; r < rows; ++r) sum = std::fma(a[r * lda + j], scaled[r], sum);
    y[j] = sum;
  }
}

bool detected() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool hasVectorKernels() {
  static const bool has = detected();
  return has;
}

}  // namespace

bool ownKernels() { return hasVectorKernels(); }

void multiplyVector(Transpose transposeA, std::size_t m, std::size_t n, float alpha, const float* a, std::size_t lda,
                    const float* x, float beta, float* y) {
  // OpenBLAS too leaves beta · y without reading A or x when alpha is 0.
  if (!hasVectorKernels() || m == 0 || n == 0 || alpha == 0.0f) {
    LinearAlgebra::multiplyVector(transposeA, m, n, alpha, a, lda, x, beta, y);
    return;
  }
  if (transposeA == Transpose::no) {
    std::size_t r = 0;
    for (; r + 12 <= m; r += 12) dotRows<12>(n, alpha, a + r * lda, lda, x, beta, y + r);
    for (; r + 4 <= m; r += 4) dotRows<4>(n, alpha, a + r * lda, lda, x, beta, y + r);
    for (; r < m; ++r) dotRows<1>(n, alpha, a + r * lda, lda, x, beta, y + r);
    return;
  }
  if (beta == 0.0f) {
    std::memset(y, 0, sizeof(float) * n);
  } else if (beta != 1.0f) {
    for (std::size_t j = 0; j < n; ++j) y[j] *= beta;
  }
  constexpr std::size_t kBlock = 256;
  float scaled[kBlock];
  for (std::size_t r = 0; r < m; r += kBlock) {
    const std::size_t rows = m - r < kBlock ? m - r : kBlock;
    for (std::size_t i = 0; i < rows; ++i) scaled[i] = alpha * x[r + i];
    // Outputs up to kNarrowColumns are summed in registers; wider ones stream y.
    if (n <= kNarrowColumns) {
      addNarrowColumns(rows, n, a + r * lda, lda, scaled, y);
      continue;
    }
    std::size_t i = 0;
    for (; i + 8 <= rows; i += 8) addRows<8>(n, a + (r + i) * lda, lda, scaled + i, y);
    for (; i < rows; ++i) addRows<1>(n, a + (r + i) * lda, lda, scaled + i, y);
  }
}

}  // namespace sonmark::SingleThreadGemv
