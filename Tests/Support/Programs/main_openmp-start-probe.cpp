// A program that starts as the library's programs do, with the OpenMP wait policy of
// OpenMPWaitPolicy.h. It prints the spin count in its environment ("none" when unset) and the
// one the library takes libgomp to run with, and on standard error the settings libgomp runs
// with (omp_display_env), so that a test can read what took effect.
#include <cstdio>
#include <cstdlib>

#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"

extern "C" void omp_display_env(int verbose);

SONMARK_OPENMP_WAIT_POLICY_AT_START();

int main() {
  const char* count = std::getenv("GOMP_SPINCOUNT");
  std::printf("environment GOMP_SPINCOUNT=%s\n", count != nullptr ? count : "none");
  std::printf("read %llu\n", static_cast<unsigned long long>(sonmark::openMPSpinCount()));
  std::fflush(stdout);
  omp_display_env(1);
  return 0;
}
