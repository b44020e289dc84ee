#pragma once

#include <cstddef>

#include "Sonmark/Platform/ModelRuntime/Kernels/LinearAlgebra.h"

// One thread's share of a one-row product, computed on the calling thread alone. OpenBLAS's
// sgemv takes a buffer from its shared pool, under a lock, on every call of these sizes, and the
// parts a team splits a product into make one call each, all at once: with 15 threads on the
// decoder's cells, 11% of the threads' time in the products went to taking and returning it, a
// third of that yielding on the lock. With these kernels (BM_PartKernelsAgainstOpenBlas), the
// products of one decoder call in parts took 0.86 to 0.97 of their time through sgemv at teams of
// 7 and 15, and a joint call's 0.81 to 0.90; single-threaded, 0.88 to 0.91 and 0.95 to 0.99.
namespace sonmark::SingleThreadGemv {

// y = alpha · op(A) · x + beta · y, as LinearAlgebra::multiplyVector computes it (beta 0 ignores
// y, alpha 0 reads neither A nor x), on this thread only, on processors with AVX2 and FMA; on
// others it is OpenBLAS's. Sums are accumulated in another order than OpenBLAS's, with the same
// accuracy.
void multiplyVector(LinearAlgebra::Transpose transposeA, std::size_t m, std::size_t n, float alpha, const float* a,
                    std::size_t lda, const float* x, float beta, float* y);

// Whether the kernels above are this process's own, not OpenBLAS's. Then an output of op(A)
// without transpose is one dot product, and one of the transpose more than kNarrowColumns wide
// is summed row by row from y, both whatever the rows or columns computed with it: a product
// cut into such parts comes out the same as whole.
bool ownKernels();

// The widest transposed product whose outputs are summed in registers, in an order of their own.
inline constexpr std::size_t kNarrowColumns = 128;

}  // namespace sonmark::SingleThreadGemv
