/*
 * Checks how chunk probabilities become speech ranges: where a segment starts and ends, how it is
 * padded, and where overlong speech is cut. One table of cases runs through three routes, namely
 * ready-made results, bare probabilities and real audio through the fixture model, and they must
 * agree to the sample. Positions are multiples of 4096 samples at 16 kHz, moved outwards by 1600
 * samples of padding where there is room. Further tests vary single settings, and others check
 * which configuration values are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "VadTestSupport.h"

namespace sonmark {
namespace {

using testing::TemporaryDirectory;
using testing::vad::speakLevels;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Expands (count, level) runs into one level per chunk, so {3, 0.9} stands for three chunks, or
// 12288 samples.
std::vector<float> repeated(std::initializer_list<std::pair<int, float>> runs) {
  std::vector<float> levels;
  for (const auto& [count, level] : runs) levels.insert(levels.end(), static_cast<std::size_t>(count), level);
  return levels;
}

std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
  std::vector<VadResult> results;
  // The activity flag uses 0.85, the same onset as the other routes, so flag and probability agree
  // for the default cases.
  for (float p : probabilities) results.push_back(VadResult{p, p >= 0.85f, 0, VadState::initial()});
  return results;
}

// Converts seconds back to samples. Exact comparison is possible only because the round trip
// through seconds restores the original whole numbers.
Ranges samplesOf(const std::vector<VadSegment>& segments) {
  Ranges ranges;
  for (const auto& s : segments) ranges.emplace_back(s.startSample(16000), s.endSample(16000));
  return ranges;
}

struct Case {
  const char* name;
  std::vector<float> probabilities;
  int64_t totalSamples;
  Ranges ranges;
};

// In the first case speech covers chunks 1-3, giving 4096 - 1600 = 2496 and 16384 + 1600 = 17984.
// In the 60-chunk case chunk 53 is dropped at the cut: the first range ends at 53 * 4096 + 1600 =
// 218688 and the next starts at 54 * 4096 - 1600 = 219584. With a quiet chunk at index 30 the cut
// moves back there, to 30 * 4096 + 1600 = 124480.
std::vector<Case> defaultCases() {
  return {
      {"one padded segment", repeated({{1, 0.1f}, {3, 0.9f}, {4, 0.1f}}), 32768, {{2496, 17984}}},
      {"forced cut without a silence loses the chunk", repeated({{60, 0.9f}}), 245760,
       {{0, 218688}, {219584, 245760}}},
      {"forced cut at the remembered silence", repeated({{30, 0.9f}, {1, 0.2f}, {40, 0.9f}}), 290816,
       {{0, 124480}, {125376, 290816}}},
      {"one chunk runs to the end", repeated({{1, 0.9f}}), 4096, {{0, 4096}}},
      {"two silent chunks end nothing", repeated({{3, 0.9f}, {2, 0.1f}, {3, 0.9f}, {4, 0.1f}}), 49152,
       {{0, 32768 + 1600}}},
      {"between the thresholds changes nothing", repeated({{2, 0.9f}, {6, 0.8f}, {1, 0.9f}}), 36864, {{0, 36864}}},
      {"too short for minSpeech", repeated({{1, 0.0f}}), 4096, {}},
  };
}

TEST(VadSegmentationTests, FromProbabilities) {
  VadManager manager;  // no model needed
  for (const auto& c : defaultCases()) {
    EXPECT_EQ(samplesOf(manager.segmentSpeech(resultsOf(c.probabilities), c.totalSamples)), c.ranges) << c.name;
    // The static route has no manager to supply a threshold, so it is passed explicitly and must
    // match the one the manager applies.
    EXPECT_EQ(VadManager::detectSpeechSampleRanges(c.probabilities, c.totalSamples, 0.85f, {}), c.ranges) << c.name;
  }
  // A total length of zero leaves no room for a range, even when the only chunk is speech.
  EXPECT_TRUE(manager.segmentSpeech(resultsOf({0.9f}), 0).empty());
  EXPECT_TRUE(manager.segmentSpeech({}, 4096).empty());
  EXPECT_TRUE(VadManager::detectSpeechSampleRanges({}, 4096, 0.85f, {}).empty());
}

TEST(VadSegmentationTests, EndToEndFromFixtureAudio) {
  TemporaryDirectory folder;
  auto manager = testing::fixtureManager(folder);
  for (const auto& c : defaultCases()) {
    auto samples = speakLevels(c.probabilities);
    // Pins the audio to the length in the table, since the final range is limited by it. Any added
    // samples would repeat the last level.
    samples.resize(static_cast<std::size_t>(c.totalSamples), c.probabilities.back());
    EXPECT_EQ(samplesOf(manager->segmentSpeech(samples)), c.ranges) << c.name;
  }
  // The samples of each segment.
  const auto samples = speakLevels(repeated({{1, 0.1f}, {3, 0.9f}, {4, 0.1f}}));
  const auto pieces = manager->segmentSpeechAudio(samples);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], std::vector<float>(samples.begin() + 2496, samples.begin() + 17984));
}

TEST(VadSegmentationTests, LengthLimits) {
  const auto probabilities = repeated({{100, 0.9f}});
  auto unlimited = VadSegmentationConfig::defaultConfig();
  unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
  // With an infinite limit the 100 chunks, 25.6 s in all, stay one range instead of being cut.
  EXPECT_EQ(VadManager::detectSpeechSampleRanges(probabilities, 409600, 0.85f, unlimited), (Ranges{{0, 409600}}));

  // maxSpeech 0: each run is cut at its second chunk, which is lost.
  auto tiny = VadSegmentationConfig::defaultConfig();
  tiny.maxSpeechDuration = 0.1;
  EXPECT_EQ(VadManager::detectSpeechSampleRanges(repeated({{4, 0.9f}}), 16384, 0.85f, tiny),
            (Ranges{{0, 4096 + 1600}, {8192 - 1600, 8192 + 4096 + 1600}}));

  // Without a quiet candidate, the latest silence when the longest is not wanted.
  auto latest = VadSegmentationConfig::defaultConfig();
  latest.useMaxPossibleSilenceAtMaxSpeech = false;
  // The level 0.5 is below the offset of 0.70, so both dips count as silence. The first lasts two
  // chunks from index 10, the second one chunk at index 22. By default the longer one wins and the
  // first range ends at 42560; with the flag off the later one wins and it ends at 91712.
  const auto twoSilences = repeated({{10, 0.9f}, {2, 0.5f}, {10, 0.9f}, {1, 0.5f}, {40, 0.9f}});
  const auto longest = VadManager::detectSpeechSampleRanges(twoSilences, 63 * 4096, 0.85f, {});
  const auto last = VadManager::detectSpeechSampleRanges(twoSilences, 63 * 4096, 0.85f, latest);
  // Indexing an empty vector is undefined, so these assertions must stop the test before the first
  // ranges are read.
  ASSERT_FALSE(longest.empty());
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(longest[0].second, 10 * 4096 + 1600);
  EXPECT_EQ(last[0].second, 22 * 4096 + 1600);
}

TEST(VadSegmentationTests, ExplicitOffsetThreshold) {
  VadManager manager;
  auto config = VadSegmentationConfig::defaultConfig();
  config.negativeThreshold = 0.4f;  // onset 0.55
  EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.85f), 0.4f);
  EXPECT_FLOAT_EQ(VadSegmentationConfig::defaultConfig().effectiveNegativeThreshold(0.85f), 0.7f);
  // Subtracting the offset of 0.15 from 0.1 would give a negative threshold, so the result is held
  // at a floor of 0.01.
  EXPECT_FLOAT_EQ(VadSegmentationConfig::defaultConfig().effectiveNegativeThreshold(0.1f), 0.01f);
  // A level of 0.6 counts as speech because it passes the derived onset of 0.55. Its result was
  // built with the activity flag false, so segmentation must go by the probability.
  EXPECT_EQ(samplesOf(manager.segmentSpeech(resultsOf(repeated({{1, 0.6f}, {4, 0.1f}})), 20480, config)),
            (Ranges{{0, 4096 + 1600}}));
}

TEST(VadSegmentationTests, ConfigurationRejectsValuesOutsideTheirRanges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity is accepted as the maximum speech duration, where it means no limit. The table below
  // shows it refused for the minimum silence, and a huge finite maximum refused as well.
  EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, inf, 0.1, 0.3f, 0.5f, 0.15f, 0.098, true));
  const auto nanF = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<const char*, std::function<void()>>> bad = {
      {"minSpeechDuration", [&] { VadSegmentationConfig(-0.1, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true); }},
      {"minSpeechDuration", [&] { VadSegmentationConfig(nan, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true); }},
      {"minSilenceDuration", [&] { VadSegmentationConfig(0.1, inf, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true); }},
      {"maxSpeechDuration", [&] { VadSegmentationConfig(0.1, 0.75, 0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true); }},
      {"maxSpeechDuration", [&] { VadSegmentationConfig(0.1, 0.75, 1e300, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true); }},
      {"speechPadding", [&] { VadSegmentationConfig(0.1, 0.75, 14, 1e16, 0.3f, std::nullopt, 0.15f, 0.098, true); }},
      {"silenceThresholdForSplit", [&] { VadSegmentationConfig(0.1, 0.75, 14, 0.1, 1.5f, std::nullopt, 0.15f, 0.098, true); }},
      {"negativeThreshold", [&] { VadSegmentationConfig(0.1, 0.75, 14, 0.1, 0.3f, nanF, 0.15f, 0.098, true); }},
      {"negativeThreshold", [&] { VadSegmentationConfig(0.1, 0.75, 14, 0.1, 0.3f, -0.5f, 0.15f, 0.098, true); }},
      {"negativeThresholdOffset", [&] { VadSegmentationConfig(0.1, 0.75, 14, 0.1, 0.3f, std::nullopt, -1.0f, 0.098, true); }},
      {"minSilenceAtMaxSpeech", [&] { VadSegmentationConfig(0.1, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, nan, true); }},
  };
  for (const auto& [field, make] : bad) {
    try {
      make();
      ADD_FAILURE() << field << " accepted";
    } catch (const std::invalid_argument& error) {
      // The message must name the offending field, so a rejection for some unrelated reason does
      // not pass.
      EXPECT_NE(std::string(error.what()).find(field), std::string::npos) << error.what();
    }
  }

  // Fields set afterwards are never trusted: huge or NaN values give no overflow.
  auto wild = VadSegmentationConfig::defaultConfig();
  wild.speechPadding = 1e300;
  wild.minSpeechDuration = nan;
  wild.maxSpeechDuration = 1e300;
  // The padding is held to the bounds of the audio, and the NaN minimum discards nothing, so the
  // two chunks come back as 0 to 8192.
  EXPECT_EQ(VadManager::detectSpeechSampleRanges(repeated({{2, 0.9f}}), 8192, 0.85f, wild), (Ranges{{0, 8192}}));
}

TEST(VadSegmentTests, SampleConversions) {
  const VadSegment segment{0.156, 1.124};
  EXPECT_DOUBLE_EQ(segment.duration(), 1.124 - 0.156);
  // 0.156 has no exact binary form, so this also guards against losing a sample in the conversion
  // back to 2496.
  EXPECT_EQ(segment.startSample(16000), 2496);
  EXPECT_EQ(segment.endSample(16000), 17984);
  EXPECT_EQ(segment.sampleCount(16000), 15488);
  // Converting NaN to an integer is undefined in C++, so it has to be caught first and become 0.
  EXPECT_EQ(VadSegment({std::numeric_limits<double>::quiet_NaN(), 1.0}).startSample(16000), 0);
}

}  // namespace
}  // namespace sonmark
