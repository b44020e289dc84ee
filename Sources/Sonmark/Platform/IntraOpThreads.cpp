#include "Sonmark/Platform/IntraOpThreads.h"

#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <thread>

namespace sonmark {

ScopedIntraOpThreads::ScopedIntraOpThreads(int threads) {
  // libtorch sets a thread's OpenMP team size on its first parallel call; do that first so
  // it cannot overwrite the budget later.
  at::get_num_threads();
  previous_ = omp_get_max_threads();
  omp_set_num_threads(std::max(1, threads));
}

ScopedIntraOpThreads::~ScopedIntraOpThreads() { omp_set_num_threads(previous_); }

int availableCores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace sonmark
