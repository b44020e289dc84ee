/*
 * Passes single-precision row-major matrix products to CBLAS, translating the library's transpose
 * flag and narrowing each size to the BLAS integer type. Sizes that do not fit throw before BLAS
 * is called.
 */
#include "Sonmark/Platform/LinearAlgebra.h"

#include <cblas.h>

#include <climits>
#include <stdexcept>

namespace sonmark::LinearAlgebra {

namespace {

blasint dimension(std::size_t value) {
  if (value > static_cast<std::size_t>(INT_MAX)) throw std::length_error("matrix dimension too large for BLAS");
  return static_cast<blasint>(value);
}

CBLAS_TRANSPOSE operation(Transpose transpose) { return transpose == Transpose::yes ? CblasTrans : CblasNoTrans; }

}  // namespace

void multiply(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, float alpha,
              const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  // C has no entries here. With only k zero the call goes on, and BLAS scales C by beta.
  if (m == 0 || n == 0) return;
  cblas_sgemm(CblasRowMajor, operation(transposeA), operation(transposeB), dimension(m), dimension(n), dimension(k),
              alpha, a, dimension(lda), b, dimension(ldb), beta, c, dimension(ldc));
}

}  // namespace sonmark::LinearAlgebra
