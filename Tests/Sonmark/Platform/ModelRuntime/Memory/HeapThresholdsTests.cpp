#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Memory/HeapThresholds.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;

namespace {

constexpr const char* kHeapVariable = "SONMARK_TEST_HEAP";
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcHeap = false;  // AddressSanitizer's allocator takes glibc's place and its settings
#else
constexpr bool kGlibcHeap = true;
#endif
constexpr std::size_t kBlocks = 40;
constexpr std::size_t kBlockBytes = 800 << 10;
constexpr long kRoundPages = static_cast<long>(kBlocks * kBlockBytes / 4096);

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults of two rounds, after a first, of what a model run does with its activations:
// blocks of some hundred KiB allocated, written and freed together.
long faultsOfLaterRounds() {
  long faults = 0;
  for (int round = 0; round < 3; ++round) {
    const long before = minorFaults();
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlockBytes));
      std::memset(blocks.back(), round + 1, kBlockBytes);
    }
    for (void* block : blocks) std::free(block);
    if (round > 0) faults += minorFaults() - before;
  }
  return faults;
}

}  // namespace

// In a fresh process, glibc's adaptive thresholds hand such blocks back to the kernel after
// every round; fixed, the heap keeps them.
TEST(HeapThresholdsTest, RepeatedBuffersKeepTheirPages) {
  if (!kGlibcHeap) GTEST_SKIP() << "AddressSanitizer's allocator replaces glibc's heap";
  if (const char* mode = std::getenv(kHeapVariable)) {
    const bool fixed = std::string(mode) == "fixed";
    if (fixed) {
      ASSERT_TRUE(fixHeapThresholds());
    }
    const long faults = faultsOfLaterRounds();
    if (fixed) {
      EXPECT_LT(faults, kRoundPages / 10);
    } else {
      EXPECT_GT(faults, kRoundPages);
    }
    return;
  }
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  ASSERT_FALSE(error);
  for (const char* mode : {"adaptive", "fixed"}) {
    const auto child =
        sonmark::testing::runProcess({self.string(), "--gtest_filter=HeapThresholdsTest.RepeatedBuffersKeepTheirPages"},
                                     {}, {{kHeapVariable, mode}});
    EXPECT_EQ(child.exitStatus, 0) << mode << ":\n" << child.standardOutput;
  }
}

TEST(HeapThresholdsTest, TheEnvironmentsMallocSettingsStand) {
  struct Case {
    const char* variable;
    const char* value;
    bool fixes;
  };
  for (const Case& c :
       {Case{"MALLOC_TRIM_THRESHOLD_", "1000000", false}, Case{"MALLOC_MMAP_THRESHOLD_", "65536", false},
        Case{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1000000", false},
        Case{"GLIBC_TUNABLES", "glibc.cpu.x86_rep_movsb_threshold=4096", true}}) {
    const sonmark::testing::ScopedEnv environment(c.variable, c.value);
    EXPECT_EQ(fixHeapThresholds(), c.fixes && kGlibcHeap) << c.variable << "=" << c.value;
  }
}
