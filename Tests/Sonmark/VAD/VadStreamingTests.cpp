#include <gtest/gtest.h>

#include "VadTestSupport.h"

namespace sonmark {
namespace {

using testing::TemporaryDirectory;
using Kind = VadStreamEvent::Kind;

class VadStreamingTest : public ::testing::Test {
 protected:
  // Feeds chunks of the given levels (4096 samples each unless `lengths` says otherwise) and
  // collects the events with the chunk that raised them.
  std::vector<std::pair<std::size_t, VadStreamEvent>> feed(const std::vector<float>& levels,
                                                           const VadSegmentationConfig& config = {},
                                                           std::vector<std::size_t> lengths = {}) {
    std::vector<std::pair<std::size_t, VadStreamEvent>> events;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const std::size_t length = i < lengths.size() ? lengths[i] : 4096;
      const auto result = manager->processStreamingChunk(std::vector<float>(length, levels[i]), state, config, true, 3);
      EXPECT_NEAR(result.probability, levels[i], testing::fixtureTolerance(levels[i]));
      state = result.state;
      if (result.event) events.emplace_back(i, *result.event);
    }
    return events;
  }

  TemporaryDirectory folder;
  std::shared_ptr<VadManager> manager = testing::fixtureManager(folder);
  VadStreamState state = VadManager::makeStreamState();
};

TEST_F(VadStreamingTest, StartsAtTheFirstSpeechChunkLessThePad) {
  EXPECT_EQ(state, VadStreamState::initial());
  auto events = feed({0.9f});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (VadStreamEvent{Kind::speechStart, 0, 0.0}));
  EXPECT_TRUE(events[0].second.isStart());
  EXPECT_TRUE(state.triggered);

  state = VadManager::makeStreamState();
  events = feed({0.1f, 0.1f, 0.9f, 0.9f});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 2u);
  EXPECT_EQ(events[0].second.sampleIndex, 6592);
  EXPECT_DOUBLE_EQ(*events[0].second.time, 0.412);
  EXPECT_EQ(state.processedSamples, 4 * 4096);
  EXPECT_EQ(state.modelState.hiddenState, std::vector<float>(128, 4.0f));
}

TEST_F(VadStreamingTest, EndsOnTheFourthSilentChunk) {
  // Speech in chunks 0-1; silence from chunk 2 (s = 8192).
  const auto events = feed({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, 5u);
  EXPECT_TRUE(events[1].second.isEnd());
  EXPECT_EQ(events[1].second.sampleIndex, 8192 + 1600);
  EXPECT_FALSE(state.triggered);
  EXPECT_FALSE(state.tempEndSample.has_value());
}

TEST_F(VadStreamingTest, BetweenTheThresholdsNothingChanges) {
  feed({0.9f, 0.1f});
  ASSERT_EQ(state.tempEndSample, 8192);
  // 0.8 lies between the offset 0.70 and the onset 0.85: the pending silence stays.
  auto events = feed({0.8f, 0.8f});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(state.tempEndSample, 8192);
  EXPECT_TRUE(state.triggered);
  // The silence counts from its first chunk: 12288 samples later it ends.
  events = feed({0.1f});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.sampleIndex, 8192 + 1600 - 4096);
  // A chunk exactly at the offset does not count as silence; one at the onset starts speech.
  state = VadManager::makeStreamState();
  auto config = VadSegmentationConfig::defaultConfig();
  config.negativeThreshold = 0.5f;
  config.negativeThresholdOffset = 0.25f;  // onset 0.75
  events = feed({0.75f, 0.5f, 0.5f, 0.5f, 0.5f}, config);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].second.isStart());
  EXPECT_FALSE(state.tempEndSample.has_value());
}

TEST_F(VadStreamingTest, SilenceAndChunkLengths) {
  auto immediate = VadSegmentationConfig::defaultConfig();
  immediate.minSilenceDuration = 0;
  auto events = feed({0.9f, 0.9f, 0.1f}, immediate);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, 2u);
  EXPECT_EQ(events[1].second.sampleIndex, 8192 + 1600);
  EXPECT_DOUBLE_EQ(*events[1].second.time, 0.612);

  // A short last chunk advances the count by its own length and is subtracted as such.
  state = VadManager::makeStreamState();
  events = feed({0.9f, 0.1f}, immediate, {4096, 1000});
  EXPECT_EQ(state.processedSamples, 5096);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second.sampleIndex, 5096 + 1600 - 1000);

  // Without seconds there is no time.
  state = VadManager::makeStreamState();
  const auto result = manager->processStreamingChunk(std::vector<float>(4096, 0.9f), state, {}, false, 3);
  ASSERT_TRUE(result.event.has_value());
  EXPECT_FALSE(result.event->time.has_value());
  // Resolution 1 rounds halves away from zero: 6592 samples are 0.412 s -> 0.4.
  state = VadManager::makeStreamState();
  state.processedSamples = 8192;
  const auto coarse = manager->processStreamingChunk(std::vector<float>(4096, 0.9f), state, {}, true, 1);
  EXPECT_DOUBLE_EQ(*coarse.event->time, 0.4);
}

}  // namespace
}  // namespace sonmark
