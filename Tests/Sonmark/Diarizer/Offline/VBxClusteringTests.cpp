/*
 * These tests run VBx clustering on generated speaker blobs, starting from given labels, and check
 * the soft assignments, mixture weights, hard labels and iteration bounds it returns. The
 * constrained variant refines first, then compares the resulting speaker count with the bounds and
 * re-clusters the embeddings if it falls outside. Log text is checked where a fallback or
 * re-clustering would otherwise be hard to see.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "OfflineTestSupport.h"
#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Diarizer/Offline/VBxClustering.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using namespace testing::offline;

VBxClustering vbx(const OfflineDiarizerConfig& config = {}, std::vector<double> psi = unitPsi()) {
  return VBxClustering(config, PLDATransform(pldaModel(), std::move(psi)));
}

// Both the speaker shares of each frame and the mixture weights are probabilities and must sum to
// 1. An empty output fails here, because its weights sum to 0.
void expectStochastic(const VBxOutput& output) {
  for (const auto& row : output.gamma) EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-9);
  EXPECT_NEAR(std::accumulate(output.pi.begin(), output.pi.end(), 0.0), 1.0, 1e-9);
}

TEST(VBxClusteringTests, EmptyAndSingleFrames) {
  testing::ScopedLogCapture log;
  const auto empty = vbx().refine({}, {});
  EXPECT_TRUE(empty.gamma.empty() && empty.pi.empty() && empty.hardClusters.empty());
  EXPECT_EQ(empty.numClusters, 0);
  // Two frames of zero width count as no input: the result is empty and a line is logged, with no
  // exception.
  EXPECT_TRUE(vbx().refine({{}, {}}, {0, 0}).gamma.empty());
  EXPECT_TRUE(log.sink().contains("VBx received empty feature vectors"));

  const auto blobs = speakerBlobs(1, 1, 3);
  // A lone frame belongs wholly to its one cluster, so gamma and pi can be compared exactly with
  // 1.
  const auto one = vbx().refine(blobs.rho, {0});
  EXPECT_EQ(one.numClusters, 1);
  EXPECT_EQ(one.gamma, (std::vector<std::vector<double>>{{1.0}}));
  EXPECT_EQ(one.pi, std::vector<double>{1.0});
  EXPECT_EQ(one.hardClusters, (std::vector<std::vector<int64_t>>{{0}}));
  EXPECT_FALSE(one.wasAdjusted);
  EXPECT_FALSE(one.originalClusterCount.has_value());
}

TEST(VBxClusteringTests, WarmStartHistogramAndIterations) {
  testing::ScopedLogCapture log;
  const auto blobs = speakerBlobs(2, 3, 5);
  OfflineDiarizerConfig config;
  config.vbx.maxIterations = 1;
  const auto output = vbx(config).refine(blobs.rho, {0, 0, 1});
  EXPECT_EQ(output.numClusters, 2);
  // One bound is recorded per iteration, so its count shows how many iterations ran.
  EXPECT_EQ(output.elbos.size(), 1u);
  EXPECT_TRUE(log.sink().contains("VBx warm start clusters: 2 histogram: [0: 2, 1: 1]"));
  EXPECT_TRUE(log.sink().contains("VBx mixture weights \u2013 min: "));
  expectStochastic(output);

  // A tolerance no change can meet stops after the second bound.
  config.vbx.maxIterations = 20;
  config.vbx.convergenceTolerance = 1e300;
  // A change can be measured only between two bounds, so two is the minimum even though twenty
  // iterations are allowed.
  EXPECT_EQ(vbx(config).refine(blobs.rho, {0, 0, 1}).elbos.size(), 2u);
}

TEST(VBxClusteringTests, APsiOfAnotherLengthFallsBackToOnes) {
  testing::ScopedLogCapture log;
  const auto blobs = speakerBlobs(2, 10, 7);
  const auto fallback = vbx({}, std::vector<double>(100, 3.0)).refine(blobs.rho, blobs.labels);
  EXPECT_TRUE(log.sink().contains("PLDA psi dimension (100) mismatches rho dimension (128); falling back to identity"));
  const auto ones = vbx().refine(blobs.rho, blobs.labels);
  // Exact equality is intended: after the fallback both runs start from the same psi and the same
  // labels. Had the 100 threes been used in part, gamma would differ.
  EXPECT_EQ(fallback.gamma, ones.gamma);
}

TEST(VBxClusteringTests, TwoBlobsStayTwo) {
  const auto blobs = speakerBlobs(2, 80, 9);
  const auto output = vbx().refine(blobs.rho, blobs.labels);
  EXPECT_EQ(output.numClusters, 2);
  // Hard clusters are one outer row that holds a label for each frame.
  ASSERT_EQ(output.hardClusters.size(), 1u);
  EXPECT_EQ(output.hardClusters[0], blobs.labels);
  EXPECT_FALSE(output.elbos.empty());
  EXPECT_TRUE(output.centroids.empty());
  expectStochastic(output);
  // Labels beyond the frames are ignored.
  auto longer = blobs.labels;
  longer.insert(longer.end(), {1, 0, 1});
  EXPECT_EQ(vbx().refine(blobs.rho, longer).gamma.size(), 80u);
}

TEST(VBxClusteringTests, ConstraintsReclusterOutsideTheBounds) {
  testing::ScopedLogCapture log;
  // The bounds are a minimum of 2 and a maximum of 4, with no exact count.
  const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
  const auto blobs = speakerBlobs(6, 60, 13);
  const auto check = [&](std::vector<int64_t> labels, int64_t expected, bool adjusted) {
    const auto output = vbx().refineWithConstraints(blobs.rho, blobs.embeddings, labels, bounds);
    EXPECT_EQ(output.numClusters, expected);
    EXPECT_EQ(output.wasAdjusted, adjusted);
    // Centroids come only with an adjusted result; computeCentroids takes them over as they are in
    // that case.
    if (adjusted) {
      EXPECT_EQ(output.centroids.size(), static_cast<std::size_t>(expected));
      EXPECT_TRUE(output.originalClusterCount.has_value());
    } else {
      EXPECT_TRUE(output.centroids.empty());
    }
    return output;
  };
  // All frames start in one cluster, so the count of 1 is raised to the nearer bound, 2.
  check(std::vector<int64_t>(60, 0), 2, true);
  EXPECT_TRUE(log.sink().contains("Speaker count 1 outside bounds [2, 4]; re-clustering to 2"));
  // Six speakers are cut to the upper bound of 4, and the count before re-clustering stays
  // available.
  EXPECT_EQ(check(blobs.labels, 4, true).originalClusterCount, 6);
  std::vector<int64_t> three(60);
  for (std::size_t i = 0; i < three.size(); ++i) three[i] = static_cast<int64_t>(i % 3);
  check(three, 3, false);
  // Without constraints VBx's count stands.
  EXPECT_EQ(vbx().refineWithConstraints(blobs.rho, blobs.embeddings, blobs.labels, std::nullopt).numClusters, 6);
  // Equal minimum and maximum ask for exactly three, which VBx already found, so nothing is
  // re-clustered.
  EXPECT_FALSE(vbx().refineWithConstraints(blobs.rho, blobs.embeddings, three, SpeakerCountConstraints{3, 3, 3})
                   .wasAdjusted);
}

TEST(VBxClusteringTests, SizesBeyondThirtyTwoBitsAreRefused) {
  try {
    // 2^31 is one more than the largest signed 32-bit integer. The feature list is empty, so the
    // size has to be refused before any frame is read.
    VBxClustering::runVBx({}, std::size_t{1} << 31, 1, {1.0}, {}, 1, 1, 1e-4, 0.07, 0.8, 7.0);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_STREQ(error.what(), "ASR processing failed: VBx frame count exceeds supported range");
  }
}

}  // namespace
}  // namespace sonmark
