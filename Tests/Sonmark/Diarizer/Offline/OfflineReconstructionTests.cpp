/*
 * Checks how window-wise speaker weights and cluster assignments become a timeline of speaker
 * segments. The helpers build weights on a grid of 0.1 s, so expected times can be read off the
 * frame numbers; buildSegments then gets the output, one cluster index per local speaker and
 * window, and one centroid per cluster. Merging, sanitizing and the speaker database are also
 * called directly with hand-made segments. Speaker counts are not returned, so they are read from
 * the log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "Sonmark/Diarizer/Offline/OfflineReconstruction.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

// Frames of 0.1 s, three local speakers per window.
SegmentationOutput windows(std::vector<double> offsets, int64_t frames) {
  SegmentationOutput output;
  output.numChunks = static_cast<int64_t>(offsets.size());
  output.numFrames = frames;
  output.numSpeakers = 3;
  output.frameDuration = 0.1;
  output.chunkOffsets = std::move(offsets);
  // Uses output.chunkOffsets for the size because the offsets parameter has been moved from by
  // now.
  output.speakerWeights.assign(output.chunkOffsets.size(),
                               std::vector<std::vector<float>>(static_cast<std::size_t>(frames), {0, 0, 0}));
  return output;
}

// Both ends are inclusive: first 10 and last 19 set ten frames, which is 1 s.
void setWeight(SegmentationOutput& output, std::size_t chunk, std::size_t first, std::size_t last,
               std::size_t speaker, float weight) {
  for (std::size_t k = first; k <= last; ++k) output.speakerWeights[chunk][k][speaker] = weight;
}

// Lowers the minimum duration so that the runs of 1 s used below are clearly long enough to be
// kept.
OfflineDiarizerConfig shortSegments() {
  OfflineDiarizerConfig config;
  config.embedding.minSegmentDurationSeconds = 0.5;
  return config;
}

TimedSpeakerSegment segment(const std::string& speaker, float start, float end, float quality = 1.0f,
                            std::vector<float> embedding = {}) {
  return TimedSpeakerSegment(speaker, std::move(embedding), start, end, quality);
}

TEST(OfflineReconstructionTests, DegenerateInputGivesNothing) {
  const OfflineReconstruction reconstruction(OfflineDiarizerConfig{});
  auto output = windows({0.0}, 10);
  setWeight(output, 0, 0, 9, 0, 1.0f);
  for (const auto& change : std::vector<std::function<void(SegmentationOutput&)>>{
           [](auto& o) { o.numChunks = 0; }, [](auto& o) { o.numFrames = 0; }, [](auto& o) { o.frameDuration = 0; },
           [](auto& o) { o.frameDuration = std::nan(""); }, [](auto& o) { o.chunkOffsets = {1e300}; }}) {
    // A fresh copy for each change keeps the faults from adding up, so every one has to give an
    // empty result by itself.
    auto changed = output;
    change(changed);
    EXPECT_TRUE(reconstruction.buildSegments(changed, {{0, -2, -2}}, {{1.0}}).empty());
  }
}

TEST(OfflineReconstructionTests, ARunOfActiveFramesIsOneSegment) {
  auto output = windows({0.0}, 30);
  setWeight(output, 0, 10, 19, 0, 0.8f);
  const auto segments = OfflineReconstruction(shortSegments()).buildSegments(output, {{0, -2, -2}}, {{1.0, 2.0}});
  ASSERT_EQ(segments.size(), 1u);
  // Names are the cluster index plus one: cluster 0 is S1 and cluster 2 would be S3. The embedding
  // of the segment is the centroid of its cluster.
  EXPECT_EQ(segments[0].speakerId, "S1");
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, 1.0f);
  // Frames 10 to 19 are active, so the segment ends where frame 20 begins, at 2.0 s.
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, 2.0f);
  EXPECT_FLOAT_EQ(segments[0].qualityScore, 0.8f);
  EXPECT_EQ(segments[0].embedding, (std::vector<float>{1.0f, 2.0f}));

  // Active up to the last frame: the run ends at the end of that frame.
  setWeight(output, 0, 10, 29, 0, 0.8f);
  const auto open = OfflineReconstruction(shortSegments()).buildSegments(output, {{0, -2, -2}}, {{1.0}});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_FLOAT_EQ(open[0].endTimeSeconds, 3.0f);
}

TEST(OfflineReconstructionTests, RankingAddsWindowsWhileScoresAverageThem) {
  // Window 1 starts 2 s later, so its frames 0–9 land on window 0's frames 20–29.
  auto output = windows({0.0, 2.0}, 30);
  setWeight(output, 0, 20, 29, 0, 0.5f);  // cluster 0
  setWeight(output, 0, 20, 29, 1, 0.9f);  // cluster 1
  setWeight(output, 1, 0, 9, 0, 0.5f);    // cluster 0
  testing::ScopedLogCapture log;
  const auto segments = OfflineReconstruction(shortSegments())
                            .buildSegments(output, {{0, 1, -2}, {0, -2, -2}}, {{1.0}, {2.0}});
  // Cluster 0 has 0.5 in both windows, in total 1.0, and beats the 0.9 that cluster 1 has in one.
  // Its quality is the average, 1.0 / 2 = 0.5. Ranking by averages would have chosen cluster 1.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speakerId, "S1");
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, 2.0f);
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, 3.0f);
  EXPECT_FLOAT_EQ(segments[0].qualityScore, 0.5f);
}

TEST(OfflineReconstructionTests, SpeakerCountsRoundHalvesToEven) {
  auto output = windows({0.0}, 3);
  // The weights of the frames add up to 0.5, 1.5 and 2.5, which round to 0, 2 and 2. Rounding
  // halves up would give 1, 2 and 3.
  output.speakerWeights[0] = {{0.5f, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, 1.0f, 1.0f}};
  testing::ScopedLogCapture log;
  OfflineReconstruction(OfflineDiarizerConfig{}).buildSegments(output, {{0, 1, 2}}, {{1.0}, {2.0}, {3.0}});
  EXPECT_TRUE(log.sink().contains("Speaker-count histogram 0:1, 2:2"));
  // Never more than the clusters there are.
  testing::ScopedLogCapture fewer;
  // With a single centroid the two counts of 2 are cut to 1, while the count of 0 stays.
  OfflineReconstruction(OfflineDiarizerConfig{}).buildSegments(output, {{0, 0, 0}}, {{1.0}});
  EXPECT_TRUE(fewer.sink().contains("Speaker-count histogram 0:1, 1:2"));
}

TEST(OfflineReconstructionTests, ACountAboveThePositiveClustersFillsWithTheLowest) {
  OfflineDiarizerConfig config = shortSegments();
  // The two segments cover the same 2 s, so exclusive output would not keep both of them.
  config.postProcessing.exclusiveSegments = false;
  auto output = windows({0.0}, 20);
  setWeight(output, 0, 0, 19, 0, 1.0f);
  setWeight(output, 0, 0, 19, 1, 1.0f);
  // Both local speakers are cluster 2; cluster 0 fills the second place with score 0.
  const auto segments =
      OfflineReconstruction(config).buildSegments(output, {{2, 2, -2}}, {{1.0}, {2.0}, {3.0}});
  ASSERT_EQ(segments.size(), 2u);
  // Looked up by speaker, so the order of two segments with equal times does not matter.
  std::map<std::string, float> quality;
  for (const auto& s : segments) quality[s.speakerId] = s.qualityScore;
  EXPECT_FLOAT_EQ(quality.at("S3"), 1.0f);
  EXPECT_FLOAT_EQ(quality.at("S1"), 0.0f);
}

TEST(OfflineReconstructionTests, MergingJoinsOnlyStartOrderNeighbours) {
  const OfflineReconstruction reconstruction(OfflineDiarizerConfig{});
  // Given out of order on purpose: the segments are sorted by start first. The gap of 0.05 s is
  // within the allowed 0.1 s.
  const auto merged = reconstruction.mergeSegments({segment("S1", 2.05f, 4), segment("S1", 0, 2)}, 0.1);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FLOAT_EQ(merged[0].startTimeSeconds, 0);
  EXPECT_FLOAT_EQ(merged[0].endTimeSeconds, 4);

  const auto apart =
      reconstruction.mergeSegments({segment("S1", 0, 2), segment("S2", 1, 3), segment("S1", 2.05f, 4)}, 0.1);
  EXPECT_EQ(apart.size(), 3u);

  const auto weighted = reconstruction.mergeSegments({segment("S1", 0, 1, 1.0f), segment("S1", 1, 4, 0.5f)}, 0.1);
  ASSERT_EQ(weighted.size(), 1u);
  // Quality is weighted by duration: (1 s × 1.0 + 3 s × 0.5) / 4 s = 0.625.
  EXPECT_FLOAT_EQ(weighted[0].qualityScore, 0.625f);
  EXPECT_TRUE(reconstruction.mergeSegments({}, 0.1).empty());
}

TEST(OfflineReconstructionTests, SanitizeDropsShortSegmentsAndOverlaps) {
  const OfflineReconstruction reconstruction(OfflineDiarizerConfig{});
  EXPECT_TRUE(reconstruction.sanitize({segment("S1", 0, 0.9f)}).empty());

  const auto exclusive = reconstruction.sanitize({segment("S2", 3, 8), segment("S1", 0, 5)});
  ASSERT_EQ(exclusive.size(), 2u);
  EXPECT_EQ(exclusive[0].speakerId, "S1");
  EXPECT_FLOAT_EQ(exclusive[0].endTimeSeconds, 5);
  EXPECT_FLOAT_EQ(exclusive[1].startTimeSeconds, 5);
  EXPECT_FLOAT_EQ(exclusive[1].endTimeSeconds, 8);
  // S2 loses its first 2 s to S1 and keeps 3 s of 5, so its quality shrinks in the same ratio,
  // from 1.0 to 0.6.
  EXPECT_FLOAT_EQ(exclusive[1].qualityScore, 0.6f);

  // Cutting leaves S2 with 0.5 s, from 5 to 5.5, and the minimum duration then removes it. The
  // length therefore has to be checked after the cut as well.
  EXPECT_EQ(reconstruction.sanitize({segment("S1", 0, 5), segment("S2", 3, 5.5f)}).size(), 1u);

  OfflineDiarizerConfig overlapping;
  overlapping.postProcessing.exclusiveSegments = false;
  // With overlaps allowed S2 keeps its full 2.5 s and passes the minimum.
  EXPECT_EQ(OfflineReconstruction(overlapping).sanitize({segment("S1", 0, 5), segment("S2", 3, 5.5f)}).size(), 2u);
}

TEST(OfflineReconstructionTests, TheDatabaseHoldsEachSpeakersMean) {
  const OfflineReconstruction reconstruction(OfflineDiarizerConfig{});
  EXPECT_TRUE(reconstruction.buildSpeakerDatabase({}).empty());
  const auto database = reconstruction.buildSpeakerDatabase(
      {segment("S1", 0, 1, 1, {1, 3}), segment("S2", 1, 2, 1, {7, 7}), segment("S1", 2, 3, 1, {3, 5})});
  // The mean is taken per component over the speaker's segments: (1 + 3) / 2 = 2 and (3 + 5) / 2 =
  // 4. The S2 segment in between does not take part.
  EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));
  EXPECT_EQ(database.at("S2"), (std::vector<float>{7, 7}));
}

}  // namespace
}  // namespace sonmark
