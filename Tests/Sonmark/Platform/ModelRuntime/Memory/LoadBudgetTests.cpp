/*
 * Pins the arithmetic of a load's byte budget: 256 MiB plus 64 bytes for each byte of the bundle's
 * files, what spending leaves of it, and the limit for one array of a prediction that builds on
 * it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Sonmark/Platform/ModelRuntime/Memory/LoadBudget.h"

namespace sonmark {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(LoadBudgetTest, FollowsTheBundlesFiles) {
  EXPECT_EQ(LoadBudget(0).limit(), 256 * kMiB);
  EXPECT_EQ(LoadBudget(1000).limit(), 256 * kMiB + 64 * 1000);
  // A 600 MB encoder may make 38 GB; files that large saturate instead of wrapping.
  EXPECT_EQ(LoadBudget(600 * kMiB).limit(), 256 * kMiB + 64 * 600 * kMiB);
  // Half the int64 maximum times 64 would overflow.
  EXPECT_EQ(LoadBudget(std::numeric_limits<int64_t>::max() / 2).limit(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(LoadBudget(1000).description(), "268499456 bytes (256 MiB and 64 × 1000 bytes of files)");
}

TEST(LoadBudgetTest, SpendsWhatFitsAndNamesWhatDoesNot) {
  LoadBudget budget(0);
  EXPECT_TRUE(budget.spend(200 * kMiB));
  // 56 MiB are left, so 100 do not fit. Neither this refusal nor that of the negative amount
  // changes what is spent.
  EXPECT_FALSE(budget.spend(100 * kMiB));
  EXPECT_FALSE(budget.spend(-1));
  EXPECT_EQ(budget.spent(), 200 * kMiB);
  EXPECT_EQ(budget.remaining(), 56 * kMiB);
  EXPECT_EQ(budget.exceeded(100 * kMiB),
            "104857600 bytes, past the load's budget of 268435456 bytes (256 MiB and 64 × 0 bytes of files), of which "
            "209715200 are spent already");
  // A request for exactly the remainder is granted.
  EXPECT_TRUE(budget.spend(56 * kMiB));
  EXPECT_EQ(budget.remaining(), 0);
}

TEST(LoadBudgetTest, OneArrayOfAPredictionGrowsWithWhatTheCallIsGiven) {
  const LoadBudget budget(1000);
  EXPECT_EQ(budget.predictionArrayLimit(0), budget.limit());
  // Each byte given to the call adds 16, so 10 MiB add 160 MiB.
  EXPECT_EQ(budget.predictionArrayLimit(10 * kMiB), budget.limit() + 160 * kMiB);
  EXPECT_EQ(budget.predictionArrayLimit(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace sonmark
