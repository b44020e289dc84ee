#include <gtest/gtest.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cstdint>
#include <string>
#include <thread>

#include "Sonmark/Platform/ModelRuntime/Memory/AllocationBounds.h"

namespace sonmark {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

at::Tensor mebibytes(int64_t count) { return at::empty({count * kMiB}, at::kByte); }

std::string refusal(int64_t count) {
  try {
    mebibytes(count);
  } catch (const c10::Error& error) {
    return error.what_without_backtrace();
  }
  return "allocated";
}

class AllocationBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(installAllocationBounds()); }
};

// What a load's scope allocates counts while it lives; what it frees counts no more.
TEST_F(AllocationBoundsTest, ALoadCountsWhatItsAllocationsHold) {
  const LoadAllocations allocations(10 * kMiB);
  at::Tensor first = mebibytes(6);
  EXPECT_EQ(refusal(6), "an array of 6291456 bytes would pass the 10485760 bytes a load's graph passes may hold "
                        "(6291456 are held)");
  ASSERT_TRUE(allocations.refusal());
  EXPECT_EQ(allocations.refusal()->requested, 6 * kMiB);
  EXPECT_EQ(allocations.refusal()->held, 6 * kMiB);
  first = at::Tensor();
  at::Tensor second = mebibytes(6);
  // Freed on another thread, it still gives its bytes back.
  std::thread([moved = std::move(second)]() mutable { moved = at::Tensor(); }).join();
  EXPECT_EQ(refusal(9), "allocated");
}

// A prediction bounds each array alone; an inner scope stands for its time, and threads without
// a scope allocate as before.
TEST_F(AllocationBoundsTest, APredictionBoundsEachArray) {
  at::Tensor kept;
  {
    const LoadAllocations load(4 * kMiB);
    {
      const PredictionAllocations prediction(8 * kMiB);
      EXPECT_EQ(refusal(6), "allocated");
      EXPECT_EQ(refusal(9),
                "an array of 9437184 bytes is past the 8388608 bytes one array of this prediction may take");
      kept = mebibytes(7);
    }
    EXPECT_NE(refusal(6), "allocated");
    std::string other;
    std::thread([&] { other = refusal(64); }).join();
    EXPECT_EQ(other, "allocated");
  }
  EXPECT_EQ(refusal(64), "allocated");
  // Outliving its scopes, it is freed as any array is.
  kept = at::Tensor();
}

}  // namespace
}  // namespace sonmark
