#pragma once

// One intra-op thread for a scope: on a shared machine OpenMP's barriers make multi-threaded
// timings mostly noise.

#include <ATen/Parallel.h>

namespace sonmark::benchmarks {

struct SingleThread {
  int previous = at::get_num_threads();
  SingleThread() { at::set_num_threads(1); }
  ~SingleThread() { at::set_num_threads(previous); }
  SingleThread(const SingleThread&) = delete;
  SingleThread& operator=(const SingleThread&) = delete;
};

}  // namespace sonmark::benchmarks
