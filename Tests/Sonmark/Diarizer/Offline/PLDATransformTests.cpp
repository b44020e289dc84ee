/*
 * These tests check the transform that projects 256-value embeddings to 128 rho values through a
 * model. Fixture variants expose the batch size, rename the output, change its type or width, or
 * restrict the batch, and results are compared with a direct matrix product. Errors are matched by
 * their full text, since the wording tells which check fired.
 */
#include <gtest/gtest.h>

#include "OfflineTestSupport.h"
#include "Sonmark/Diarizer/Offline/PLDATransform.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using namespace testing::offline;
using testing::loadFixtureModel;

// Seeds shift the phase of the sine, giving different rows, so a result returned in the wrong
// order would miss its expected values.
std::vector<float> embedding(int seed) {
  std::vector<float> values(256);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(seed * 31 + i) * 0.37f);
  return values;
}

// The reference result: the fixture's own matrix applied directly, with sums kept in double.
std::vector<double> projected(const std::vector<float>& embedding) {
  const auto matrix = pldaMatrix();
  std::vector<double> rho(128);
  for (std::size_t r = 0; r < 128; ++r) {
    for (std::size_t c = 0; c < 256; ++c) rho[r] += static_cast<double>(matrix[r][c]) * embedding[c];
  }
  return rho;
}

TEST(PLDATransformTests, BatchesOfAtMostThirtyTwoInOrder) {
  const PLDATransform transform(loadFixtureModel(pldaFixture({.carryBatchSize = true})), unitPsi());
  std::vector<std::vector<float>> embeddings;
  // 70 rows split into batches of 32, 32 and 6, so rows 0 to 63 report 32 and the rest report 6.
  for (int i = 0; i < 70; ++i) embeddings.push_back(embedding(i));
  const auto rows = transform.transform(embeddings);
  ASSERT_EQ(rows.size(), 70u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 128u);
    EXPECT_EQ(rows[i][0], i < 64 ? 32.0 : 6.0) << i;  // the batch the row went through
    const auto expected = projected(embeddings[i]);
    // Column 0 carries the batch size here, so other columns check the projection. The absolute
    // term keeps the tolerance usable when the expected value is near zero.
    EXPECT_NEAR(rows[i][5], expected[5], 1e-5 * std::abs(expected[5]) + 1e-4) << i;
    EXPECT_NEAR(rows[i][127], expected[127], 1e-5 * std::abs(expected[127]) + 1e-4) << i;
  }
  EXPECT_EQ(transform.phiParameters(), unitPsi());
}

TEST(PLDATransformTests, LengthsAreCheckedBeforeAnyPrediction) {
  // This model has no "rho": a prediction would fail with processingFailed.
  const PLDATransform transform(loadFixtureModel(pldaFixture({.outputName = "features"})), unitPsi());
  EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());

  // The short row comes last, so the two good ones before it must not reach the model first.
  std::vector<std::vector<float>> embeddings = {embedding(0), embedding(1), std::vector<float>(255, 0.5f)};
  auto error = offlineError([&] { transform.transform(embeddings); });
  EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
  EXPECT_STREQ(error.what(), "Invalid configuration: Expected 256-dim embeddings, got 255");
  EXPECT_STREQ(offlineError([&] { transform.transform(std::span<const float>(embeddings[2])); }).what(),
               "Invalid configuration: Expected 256-dim embedding, got 255");

  // A valid length does reach the model and hits the missing output, which proves that the earlier
  // errors came from the length check.
  EXPECT_STREQ(offlineError([&] { transform.transform(std::span<const float>(embeddings[0])); }).what(),
               "Processing failed: PldaRho model did not produce rho output");
}

TEST(PLDATransformTests, OutputsAreConvertedOrRefusedWhenShort) {
  const auto input = embedding(3);
  // ML programs give no float64 outputs.
  if (!testing::fixturesAreMLPrograms()) {
    const PLDATransform doubles(loadFixtureModel(pldaFixture({.outputType = MLMultiArrayDataType::float64})),
                                unitPsi());
    const auto rho = doubles.transform(std::span<const float>(input));
    ASSERT_EQ(rho.size(), 128u);
    EXPECT_NEAR(rho[17], projected(input)[17], 1e-5 * std::abs(projected(input)[17]) + 1e-4);
  }

  const PLDATransform narrow(loadFixtureModel(pldaFixture({.width = 64})), unitPsi());
  // Two embeddings need 2 × 128 = 256 values, but a width of 64 yields 128. That would fill one
  // row, so the total has to be checked against the batch.
  EXPECT_STREQ(offlineError([&] { narrow.transform(std::vector<std::vector<float>>{input, input}); }).what(),
               "Processing failed: PldaRho model returned 128 rho values for 2 embeddings");
}

TEST(PLDATransformTests, AFailedWarmupOnlyLogs) {
  testing::ScopedLogCapture log;
  const PLDATransform transform(loadFixtureModel(pldaFixture({.minBatch = 2})), unitPsi());
  // Two rows satisfy this model's minimum batch, so the transform works although the warmup
  // failed.
  const auto rows = transform.transform(std::vector<std::vector<float>>{embedding(1), embedding(2)});
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(log.sink().contains("PLDA warmup skipped due to error: "));
}

TEST(PLDATransformTests, ScoreIsTheCosineOfFullLengthVectors) {
  const PLDATransform transform(pldaModel(), unitPsi());
  std::vector<double> a(128), zero(128, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i % 7) - 3;
  EXPECT_NEAR(transform.score(a, a), 1.0, 1e-12);
  // A zero vector scores 0 instead of the NaN that dividing by its norm would give.
  EXPECT_EQ(transform.score(a, zero), 0.0);
  // These two are parallel and would have a cosine of 1, so a score of 0 can come only from their
  // length.
  const std::vector<double> short1(127, 1.0), short2(127, 2.0);
  EXPECT_EQ(transform.score(short1, short2), 0.0);
  EXPECT_EQ(transform.score(a, short1), 0.0);
}

}  // namespace
}  // namespace sonmark
