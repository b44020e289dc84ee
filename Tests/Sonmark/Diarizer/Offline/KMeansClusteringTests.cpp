/*
 * Checks how a requested speaker count is resolved against the number of embeddings, and how
 * k-means behaves on ordinary and degenerate input. The random generator is pinned to exact values
 * because the seeded clustering runs are expected to repeat exactly. Centroids are then recomputed
 * by hand from the returned labels, which ties the two halves of the result together.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonmark/Diarizer/Offline/KMeansClustering.h"
#include "Sonmark/Diarizer/Offline/SpeakerCountConstraints.h"
#include "Support/Fixtures/Diarizer/OfflineDiarizerFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using testing::offline::speakerBlobs;

TEST(SpeakerCountConstraintsTests, ResolvedBounds) {
  testing::ScopedLogCapture log;
  struct Row {
    int64_t embeddings;
    std::optional<int64_t> exact, min, max;
    SpeakerCountConstraints expected;
  };
  // Expected values read as exact count, minimum, maximum. An exact 5 with two embeddings is
  // capped to 2. A minimum of 6 above a maximum of 4 drops to 4, and equal bounds then count as an
  // exact number. Without embeddings everything becomes 1, and the range -4 to 20 is cut to 1 to
  // 10.
  const std::vector<Row> rows = {
      {10, 3, 1, 8, {3, 3, 3}},
      {2, 5, std::nullopt, std::nullopt, {2, 2, 2}},
      {10, std::nullopt, 6, 4, {4, 4, 4}},
      {10, std::nullopt, 2, std::nullopt, {std::nullopt, 2, 10}},
      {0, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1}},
      {10, std::nullopt, -4, 20, {std::nullopt, 1, 10}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SpeakerCountConstraints::resolve(row.embeddings, row.exact, row.min, row.max), row.expected)
        << row.embeddings;
  }
  EXPECT_TRUE(log.sink().contains("minSpeakers (6) > maxSpeakers (4); clamping minSpeakers to 4"));
  EXPECT_TRUE(log.sink().contains("Resolved constraints: numSpeakers=nil, min=2, max=10"));
  EXPECT_TRUE(log.sink().contains("Resolved constraints: numSpeakers=3, min=3, max=3"));
}

TEST(KMeansClusteringTests, TheGeneratorSequence) {
  KMeansClustering::SeededRNG rng(0);
  // From state 0 the multiplication contributes nothing, so the first output is the increment
  // alone. The next one relies on unsigned arithmetic wrapping modulo 2^64.
  const uint64_t first = rng.next();
  EXPECT_EQ(first, 1442695040888963407ULL);
  EXPECT_EQ(rng.next(), first * 6364136223846793005ULL + 1442695040888963407ULL);

  KMeansClustering::SeededRNG bounded(7);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(bounded.nextBelow(3), 3u);
  EXPECT_EQ(bounded.nextBelow(1), 0u);
  // The high half of the 128-bit product.
  KMeansClustering::SeededRNG a(5), b(5);
  // Both generators start from the same seed, so b.next() is the raw draw that a scaled. Taking
  // the high half maps a 64-bit draw into [0, 1000) without a remainder.
  EXPECT_EQ(a.nextBelow(1000), static_cast<uint64_t>((static_cast<unsigned __int128>(b.next()) * 1000) >> 64));
}

TEST(KMeansClusteringTests, SmallAndDegenerateInputs) {
  const std::vector<std::vector<double>> five = {{3, 0}, {0, 2}, {1, 1}, {0, 0}, {-2, 0}};
  // With as many clusters as points, each point becomes its own cluster in input order and its raw
  // coordinates serve as the centroid.
  const auto identity = KMeansClustering::clusterWithCentroids(five, 5, 100, 1);
  EXPECT_EQ(identity.clusters, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(identity.centroids, five);  // not normalised
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(five, 9, 100, 1).clusters.size(), 5u);
  // Asking for zero clusters still labels every point 0 but returns no centroids, so a label here
  // cannot be used as an index into them.
  const auto none = KMeansClustering::clusterWithCentroids(five, 0, 100, 1);
  EXPECT_EQ(none.clusters, std::vector<int64_t>(5, 0));
  EXPECT_TRUE(none.centroids.empty());
  EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100, 1).clusters.empty());
  EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100, 1).clusters, (std::vector<int64_t>{0, 0}));
  // No iteration: the first shuffled embeddings as centroids, all labels 0.
  const auto unstarted = KMeansClustering::clusterWithCentroids(five, 2, 0, 1);
  EXPECT_EQ(unstarted.clusters, std::vector<int64_t>(5, 0));
  EXPECT_EQ(unstarted.centroids.size(), 2u);
}

TEST(KMeansClusteringTests, SeededRunsRepeat) {
  const auto blobs = speakerBlobs(3, 60, 11);
  const auto first = KMeansClustering::clusterWithCentroids(blobs.embeddings, 3, 100, 42);
  const auto second = KMeansClustering::clusterWithCentroids(blobs.embeddings, 3, 100, 42);
  EXPECT_EQ(first.clusters, second.clusters);
  EXPECT_EQ(first.centroids, second.centroids);
  ASSERT_EQ(first.centroids.size(), 3u);
  for (int64_t label : first.clusters) EXPECT_TRUE(label >= 0 && label < 3);
  // Each centroid is the mean of its unit-length members.
  std::vector<double> sum(256, 0.0);
  int members = 0;
  for (std::size_t i = 0; i < blobs.embeddings.size(); ++i) {
    // Only cluster 0 is recomputed.
    if (first.clusters[i] != 0) continue;
    double norm = 0;
    for (double value : blobs.embeddings[i]) norm += value * value;
    // Members are scaled to unit length before they are averaged, and the mean itself is not
    // scaled again.
    for (std::size_t d = 0; d < 256; ++d) sum[d] += blobs.embeddings[i][d] / std::sqrt(norm);
    ++members;
  }
  // Guards the division below against an empty cluster.
  ASSERT_GT(members, 0);
  // A small tolerance is allowed because the sum may be formed in another order or rounded
  // differently.
  EXPECT_NEAR(first.centroids[0][17], sum[17] / members, 1e-12);
  // Unseeded runs work as well.
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(blobs.embeddings, 3, 100, std::nullopt).clusters.size(), 60u);
}

}  // namespace
}  // namespace sonmark
