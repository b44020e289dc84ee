/*
 * These tests call the free functions that link the diarizer's stages: choosing training
 * embeddings, deriving centroids, assigning embeddings to them, filling the chunk table and
 * exporting JSON. The inputs are tiny and hand-made, so expected values can be computed on paper.
 * They pin down mainly what happens at the edges: non-finite values, ties, unequal lengths,
 * out-of-range indices and failed writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonmark/Diarizer/Offline/OfflineStageOperations.h"
#include "Sonmark/Platform/FileError.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using namespace OfflineStages;
using Rows = std::vector<std::vector<double>>;

// Times are quarters plus a whole number and rho is 0.125, all exact in binary, so the export test
// can compare them with equality after a trip through JSON. The first embedding value encodes the
// chunk, which makes records tell apart.
TimedEmbedding timed(int64_t chunk, int64_t speaker, float fill = 0.5f) {
  TimedEmbedding embedding;
  embedding.chunkIndex = chunk;
  embedding.speakerIndex = speaker;
  embedding.startFrame = 3;
  embedding.endFrame = 9;
  embedding.startTime = 0.25 + static_cast<double>(chunk);
  embedding.endTime = 1.75 + static_cast<double>(chunk);
  embedding.frameWeights = {1, 1};
  embedding.embedding256.assign(256, fill);
  embedding.embedding256[0] = static_cast<float>(chunk) + 0.1f;
  embedding.rho128.assign(128, 0.125);
  return embedding;
}

TEST(OfflineStageOperationsTests, TrainingLeavesOutNonFiniteEmbeddings) {
  std::vector<TimedEmbedding> three = {timed(0, 0), timed(1, 0), timed(2, 0)};
  three[1].embedding256[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(selectTrainingEmbeddings(three), (std::vector<std::size_t>{0, 2}));
  // With no finite embedding left, all indices come back instead of none, so training still has
  // input.
  for (auto& embedding : three) embedding.embedding256[3] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(selectTrainingEmbeddings(three), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(selectTrainingEmbeddings({}).empty());
}

TEST(OfflineStageOperationsTests, CentroidRules) {
  const Rows training = {{1, 0}, {0, 1}, {1, 1}};
  EXPECT_TRUE(computeCentroids({}, VBxOutput{}, {}).centroids.empty());

  VBxOutput adjusted;
  adjusted.wasAdjusted = true;
  adjusted.centroids = {{9, 9}, {8, 8}, {7, 7}};
  // An adjusted output already carries its centroids: they are returned untouched with an identity
  // mapping, and neither the training rows nor the labels count.
  const auto kept = computeCentroids(training, adjusted, {0, 0, 0});
  EXPECT_EQ(kept.centroids, adjusted.centroids);
  EXPECT_EQ(kept.mapping, (std::map<int64_t, int64_t>{{0, 0}, {1, 1}, {2, 2}}));

  VBxOutput weighted;
  weighted.pi = {0.6, 0.0, 0.4};
  weighted.gamma = {{1, 0, 0}, {0.5, 0, 0.5}, {0, 0, 1}};
  // Column 1 has zero weight and is dropped, so columns 0 and 2 map to centroids 0 and 1. Centroid
  // 0 is (1·(1,0) + 0.5·(0,1)) / 1.5. The pi values only select columns; gamma does the weighting.
  const auto fromGamma = computeCentroids(training, weighted, {0, 0, 1});
  EXPECT_EQ(fromGamma.mapping, (std::map<int64_t, int64_t>{{0, 0}, {2, 1}}));
  ASSERT_EQ(fromGamma.centroids.size(), 2u);
  EXPECT_EQ(fromGamma.centroids[0], (std::vector<double>{1.0 / 1.5, 0.5 / 1.5}));
  EXPECT_EQ(fromGamma.centroids[1], (std::vector<double>{1.0 / 1.5, 1.5 / 1.5}));

  // No weight above 1e-7: the initial clusters' means, by id.
  VBxOutput faint;
  // The first weight sits exactly on the threshold, which shows that the comparison is strict.
  faint.pi = {1e-7, 1e-8};
  faint.gamma = {{1, 0}, {1, 0}, {1, 0}};
  // Cluster 5 averages rows (1,0) and (1,1) to (1, 0.5), while cluster 2 is the single row (0,1).
  // Ids are sorted, so 2 comes first although 5 appears first.
  const auto means = computeCentroids(training, faint, {5, 2, 5});
  EXPECT_EQ(means.centroids, (Rows{{0, 1}, {1, 0.5}}));
  EXPECT_EQ(means.mapping, (std::map<int64_t, int64_t>{{2, 0}, {5, 1}}));
  // Two labels for three rows: a length mismatch gives no centroids.
  EXPECT_TRUE(computeCentroidsFromClusters(training, {0, 1}).centroids.empty());

  EXPECT_EQ(computeFallbackCentroids(training), (Rows{{2.0 / 3, 2.0 / 3}}));
  EXPECT_TRUE(computeFallbackCentroids({}).empty());
}

TEST(OfflineStageOperationsTests, AssignmentByCosine) {
  const Rows centroids = {{1, 0}, {0, 1}};
  // (1,1) is equally close to both and takes the lower index. The zero and NaN vectors have no
  // usable direction and also end at 0.
  EXPECT_EQ(assignEmbeddings({{5, 1}, {1, 5}, {1, 1}, {0, 0}, {std::nan(""), 1}}, centroids),
            (std::vector<int64_t>{0, 1, 0, 0, 0}));
  EXPECT_EQ(assignEmbeddings({{1, 2}, {3, 4}}, {}), (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(assignEmbeddings({}, centroids).empty());
  // A centroid of another length scores 0.
  EXPECT_EQ(assignEmbeddings({{-1, -1}}, {{1, 1, 1}, {1, 0}}), (std::vector<int64_t>{0}));
}

TEST(OfflineStageOperationsTests, TheChunkTableTakesOnlyValidCells) {
  SegmentationOutput segmentation;
  segmentation.numChunks = 3;
  segmentation.numSpeakers = 3;
  const std::vector<TimedEmbedding> embeddings = {timed(1, 2), timed(0, 0), timed(5, 0), timed(2, 1), timed(0, 0)};
  // Cluster 4 is outside 0 to 3 and chunk 5 outside the three chunks, so both are skipped and
  // their cells stay -2. Cell (0, 0) is written twice, first 1 and then 2, and the later entry
  // stands.
  const auto table = buildChunkAssignments(segmentation, embeddings, {4, 1, 0, 3, 2}, 4);
  EXPECT_EQ(table, (std::vector<std::vector<int64_t>>{{2, -2, -2}, {-2, -2, -2}, {-2, 3, -2}}));
  // Only as far as both lists go.
  EXPECT_EQ(buildChunkAssignments(segmentation, embeddings, {}, 4)[0][0], -2);
}

TEST(OfflineStageOperationsTests, ExportWritesOneCompactArray) {
  testing::TemporaryDirectory folder;
  testing::ScopedLogCapture log;
  const AppLogger logger("OfflineDiarizer");
  std::vector<TimedEmbedding> embeddings;
  for (int i = 0; i < 5; ++i) embeddings.push_back(timed(i, i % 3));
  const std::string path = (folder.path() / "embeddings.json").string();
  { std::ofstream(path) << "old"; }
  // Four clusters for five embeddings: the last record has to say -1. The file already exists, and
  // leftovers of its old text would make the parse below fail.
  exportEmbeddings(embeddings, {0, 1, 0, 1}, path, logger);

  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto records = nlohmann::json::parse(text);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[4]["cluster"], -1);
  EXPECT_EQ(records[1]["cluster"], 1);
  EXPECT_EQ(records[2]["chunkIndex"], 2);
  EXPECT_EQ(records[2]["speakerIndex"], 2);
  EXPECT_EQ(records[2]["startFrame"], 3);
  EXPECT_EQ(records[2]["endFrame"], 9);
  EXPECT_EQ(records[2]["startTime"], 2.25);
  EXPECT_EQ(records[2]["endTime"], 3.75);
  EXPECT_EQ(records[2]["embedding256"].size(), 256u);
  EXPECT_EQ(records[2]["embedding256"][0].get<float>(), 2.1f);
  EXPECT_EQ(records[2]["rho128"][127], 0.125);
  EXPECT_FALSE(records[2].contains("frameWeights"));
  EXPECT_TRUE(log.sink().contains("Exported 5 embeddings to " + path));
  // Only the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(OfflineStageOperationsTests, ExportFailures) {
  testing::TemporaryDirectory folder;
  const AppLogger logger("OfflineDiarizer");
  std::vector<TimedEmbedding> embeddings = {timed(0, 0), timed(1, 1)};
  // JSON has no NaN, so the export must fail, and it must leave neither the target nor a partial
  // file behind.
  embeddings[1].rho128[4] = std::numeric_limits<double>::quiet_NaN();
  const auto path = folder.path() / "nan.json";
  EXPECT_THROW(exportEmbeddings(embeddings, {0, 0}, path.string(), logger), PlatformException);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(folder.path()));

  // Clearing the NaN leaves the absent parent folder as the sole cause of the next failure; the
  // export does not create it.
  embeddings[1].rho128[4] = 0;
  EXPECT_THROW(exportEmbeddings(embeddings, {0, 0}, (folder.path() / "missing" / "out.json").string(), logger),
               FileError);
}

}  // namespace
}  // namespace sonmark
