#include "Sonmark/Platform/ModelRuntime/Memory/HeapThresholds.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace sonmark {

namespace {

constexpr int kMmapThreshold = 32 << 20;  // glibc's own upper bound for the adaptive threshold
constexpr int kTrimThreshold = 64 << 20;  // twice it, as the adaptive rule sets

bool mallocSetInEnvironment() {
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr;
}

}  // namespace

bool fixHeapThresholds() {
  if (mallocSetInEnvironment()) return false;
  // Setting either stops glibc adapting both, so both are set.
  return mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 && mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
}

void releaseFreedHeap() { malloc_trim(0); }

}  // namespace sonmark
