/*
 * Wraps the CBLAS matrix-matrix and matrix-vector products for float and double. Each call narrows
 * its sizes through dimension and maps the transpose flag through operation before BLAS runs.
 * Empty input is settled first, and differently for the two kinds: a matrix product returns at
 * once, while a vector product may still have to scale y.
 */
#include "Sonmark/Platform/ModelRuntime/Kernels/LinearAlgebra.h"

#include <cblas.h>

#include <climits>
#include <stdexcept>

namespace sonmark::LinearAlgebra {

namespace {

// Throws rather than letting a large size wrap to a wrong or negative BLAS integer.
blasint dimension(std::size_t value) {
  if (value > static_cast<std::size_t>(INT_MAX)) throw std::length_error("matrix dimension too large for BLAS");
  return static_cast<blasint>(value);
}

CBLAS_TRANSPOSE operation(Transpose transpose) { return transpose == Transpose::yes ? CblasTrans : CblasNoTrans; }

}  // namespace

void multiply(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, float alpha,
              const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  // Returning early also spares empty matrices the BLAS rule that strides be at least 1.
  if (m == 0 || n == 0) return;
  cblas_sgemm(CblasRowMajor, operation(transposeA), operation(transposeB), dimension(m), dimension(n), dimension(k),
              alpha, a, dimension(lda), b, dimension(ldb), beta, c, dimension(ldc));
}

void multiply(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, double alpha,
              const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
              std::size_t ldc) {
  if (m == 0 || n == 0) return;
  cblas_dgemm(CblasRowMajor, operation(transposeA), operation(transposeB), dimension(m), dimension(n), dimension(k),
              alpha, a, dimension(lda), b, dimension(ldb), beta, c, dimension(ldc));
}

namespace {

// An empty product leaves beta · y.
template <typename T>
void scaleOnly(Transpose transposeA, std::size_t m, std::size_t n, T beta, T* y) {
  // y is as long as op(A) has rows, so a 3 × 0 matrix still has three entries to scale, or none
  // when transposed.
  const std::size_t count = transposeA == Transpose::yes ? n : m;
  // A zero beta writes zeros without using y, so y may be uninitialised and an old NaN does not
  // survive.
  for (std::size_t i = 0; i < count; ++i) y[i] = beta == 0 ? 0 : beta * y[i];
}

}  // namespace

void multiplyVector(Transpose transposeA, std::size_t m, std::size_t n, double alpha, const double* a,
                    std::size_t lda, const double* x, double beta, double* y) {
  // BLAS itself returns without touching y when either size is zero, so beta has to be applied
  // here.
  if (m == 0 || n == 0) return scaleOnly(transposeA, m, n, beta, y);
  cblas_dgemv(CblasRowMajor, operation(transposeA), dimension(m), dimension(n), alpha, a, dimension(lda), x, 1, beta,
              y, 1);
}

void multiplyVector(Transpose transposeA, std::size_t m, std::size_t n, float alpha, const float* a,
                    std::size_t lda, const float* x, float beta, float* y) {
  if (m == 0 || n == 0) return scaleOnly(transposeA, m, n, beta, y);
  cblas_sgemv(CblasRowMajor, operation(transposeA), dimension(m), dimension(n), alpha, a, dimension(lda), x, 1, beta,
              y, 1);
}

}  // namespace sonmark::LinearAlgebra
