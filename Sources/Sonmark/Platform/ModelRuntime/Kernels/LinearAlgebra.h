#pragma once

#include <cstddef>

// Matrix products on the system BLAS (CBLAS over OpenBLAS's OpenMP build, the library libtorch
// already uses, so a process holds one BLAS and one OpenMP runtime). Matrices are row-major.
namespace sonmark::LinearAlgebra {

enum class Transpose { no, yes };

// C (m × n) = alpha · op(A) (m × k) · op(B) (k × n) + beta · C; lda, ldb and ldc are the row
// strides of A, B and C as stored.
void multiply(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, float alpha,
              const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);
void multiply(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, double alpha,
              const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
              std::size_t ldc);

// y = alpha · op(A) · x + beta · y for A stored m × n with row stride lda: y has m entries
// (n with transposeA).
void multiplyVector(Transpose transposeA, std::size_t m, std::size_t n, double alpha, const double* a,
                    std::size_t lda, const double* x, double beta, double* y);
void multiplyVector(Transpose transposeA, std::size_t m, std::size_t n, float alpha, const float* a,
                    std::size_t lda, const float* x, float beta, float* y);

}  // namespace sonmark::LinearAlgebra
