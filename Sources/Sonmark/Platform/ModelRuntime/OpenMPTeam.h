#pragma once

// The library's OpenMP teams run on GNU libgomp, the runtime libtorch and OpenBLAS run theirs on,
// whichever compiler builds it. clang's `#pragma omp parallel` calls LLVM's runtime instead: a
// second pool of threads, outside the thread budget set on libgomp's. So a team is started with
// the call GCC makes for that pragma, and the queries are libgomp's, declared as its <omp.h>
// does (clang has no <omp.h> of its own without LLVM's runtime).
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
