#pragma once

// The thread budget of a prediction is libgomp's team size, the runtime libtorch and OpenBLAS run
// their OpenMP teams on, whichever compiler builds the library. The queries are libgomp's,
// declared as its <omp.h> does (clang has no <omp.h> of its own without LLVM's runtime, whose
// calls would reach a second pool of threads outside that budget), and a team is started with
// the call GCC makes for `#pragma omp parallel`, which under clang would call LLVM's runtime.
extern "C" {
void omp_set_num_threads(int threads) noexcept;
int omp_get_num_threads() noexcept;
int omp_get_max_threads() noexcept;
int omp_get_thread_num() noexcept;
int omp_in_parallel() noexcept;
void GOMP_parallel(void (*function)(void*), void* data, unsigned threads, unsigned flags);
}

namespace sonmark {

// Runs body() once on each thread of a team of `threads` (the calling thread among them) and
// returns when all have; as in a parallel region, an exception leaving body() terminates.
template <typename Body>
void runOnTeam(int threads, const Body& body) {
  GOMP_parallel([](void* data) noexcept { (*static_cast<const Body*>(data))(); }, const_cast<Body*>(&body),
                static_cast<unsigned>(threads), 0);
}

}  // namespace sonmark
