#pragma once

// The thread budget of a prediction is libgomp's team size, the runtime libtorch and OpenBLAS run
// their OpenMP teams on, whichever compiler builds the library. The queries are libgomp's,
// declared as its <omp.h> does (clang has no <omp.h> of its own without LLVM's runtime, whose
// calls would reach a second pool of threads outside that budget).
extern "C" {
void omp_set_num_threads(int threads) noexcept;
int omp_get_num_threads() noexcept;
int omp_get_max_threads() noexcept;
int omp_get_thread_num() noexcept;
int omp_in_parallel() noexcept;
}
