#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "StreamingResampler.h"

using sonmark::audiotap::StreamingResampler;
using Samples = std::vector<float>;

TEST(StreamingResampler, HalvesTheRateAcrossBlocks) {
  StreamingResampler resampler(16000);
  EXPECT_EQ(resampler.process({0, 1, 2, 3}, 32000), (Samples{0, 2}));
  EXPECT_EQ(resampler.position(), 0);
  EXPECT_EQ(resampler.process({4, 5, 6, 7}, 32000), (Samples{4, 6}));
}

TEST(StreamingResampler, DoublesTheRateAndJoinsBlocksThroughTheLastSample) {
  StreamingResampler resampler(16000);
  EXPECT_EQ(resampler.process({0, 1}, 8000), (Samples{0, 0.5f}));
  EXPECT_EQ(resampler.position(), -1);
  EXPECT_EQ(resampler.process({2, 3}, 8000), (Samples{1, 1.5f, 2, 2.5f}));
}

TEST(StreamingResampler, EmptyBlocksAndNonPositiveRatesYieldNothingAndKeepTheState) {
  StreamingResampler resampler(16000);
  ASSERT_EQ(resampler.process({0, 1}, 8000), (Samples{0, 0.5f}));
  for (const double rate : {0.0, -8000.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_TRUE(resampler.process({5, 6, 7}, rate).empty()) << rate;
  }
  EXPECT_TRUE(resampler.process({}, 8000).empty());
  EXPECT_EQ(resampler.position(), -1);
  EXPECT_EQ(resampler.process({2, 3}, 8000), (Samples{1, 1.5f, 2, 2.5f}));
}

TEST(StreamingResampler, EqualRatesPassBlocksThroughUnchangedWithoutMovingTheState) {
  StreamingResampler resampler(48000);
  const Samples block{0.25f, -0.5f, 0.75f};
  EXPECT_EQ(resampler.process(block, 48000), block);
  ASSERT_EQ(resampler.process({0, 1, 2, 3}, 96000), (Samples{0, 2}));
  EXPECT_EQ(resampler.process(block, 48000), block);
  EXPECT_EQ(resampler.position(), 0);
  // The last sample of the passed-through blocks was never taken as the previous one.
  EXPECT_EQ(resampler.process({4, 5, 6, 7}, 96000), (Samples{4, 6}));
}

TEST(StreamingResampler, OneSampleBlockYieldsNothingAtANonNegativePositionButBecomesLast) {
  StreamingResampler resampler(16000);
  EXPECT_TRUE(resampler.process({7}, 16001).empty());
  // Position is now -1: the next block starts from 7, not from its own first sample.
  EXPECT_EQ(resampler.process({9, 9, 9}, 32000), (Samples{7, 9}));
}

TEST(StreamingResampler, FollowsARateChangeKeepingThePosition) {
  StreamingResampler resampler(16000);
  ASSERT_EQ(resampler.process({0, 1, 2, 3}, 32000), (Samples{0, 2}));
  // Position 0 carries over; at step 1 every sample but the last is produced.
  EXPECT_EQ(resampler.process({4, 5, 6, 7}, 16000.5).size(), 3u);
}

TEST(StreamingResampler, ProducesTheExpectedNumberOfSamplesOverALongStream) {
  StreamingResampler resampler(16000);
  std::size_t produced = 0;
  Samples block(480);
  for (int i = 0; i < 1000; ++i) produced += resampler.process(block, 48000).size();
  // 480000 input samples at step 3: one output per three inputs, give or take the edge.
  EXPECT_NEAR(static_cast<double>(produced), 160000.0, 1.0);
}
