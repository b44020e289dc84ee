/*
 * Checks the types a diarization run reports with: stage timings, errors and speaker segments.
 * Timings derive their totals from six stage durations when constructed, but take the stored
 * totals when read from JSON. Percentages and the slowest stage are worked out from those values,
 * with zero, negative and NaN input covered. Errors are compared by their full text, and segments
 * by their generated ids and duration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonmark/Diarizer/DiarizerTypes.h"

using namespace sonmark;

TEST(PipelineTimingsTests, TotalsPercentagesAndBottleneck) {
  const PipelineTimings zero(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(zero.totalInferenceSeconds, 0);
  EXPECT_EQ(zero.totalProcessingSeconds, 0);
  EXPECT_TRUE(zero.stagePercentages().empty());
  // With all stages equal at zero there is still an answer, the first stage.
  EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

  // Inference time is the sum of segmentation, embedding and clustering, 2 + 4 + 0.5 = 6.5.
  // Processing time adds the other three stages, 1 + 0.5 + 2, for 10.
  const PipelineTimings timings(1, 0.5, 2, 4, 0.5, 2);
  EXPECT_DOUBLE_EQ(timings.totalInferenceSeconds, 6.5);
  EXPECT_DOUBLE_EQ(timings.totalProcessingSeconds, 10);
  const auto percentages = timings.stagePercentages();
  ASSERT_EQ(percentages.size(), 6u);
  // Shares are taken of the processing total, so 1 s of 10 s is 10 percent.
  EXPECT_DOUBLE_EQ(percentages.at("Model Compilation"), 10);
  EXPECT_DOUBLE_EQ(percentages.at("Audio Loading"), 5);
  EXPECT_DOUBLE_EQ(percentages.at("Segmentation"), 20);
  EXPECT_DOUBLE_EQ(percentages.at("Embedding Extraction"), 40);
  EXPECT_DOUBLE_EQ(percentages.at("Speaker Clustering"), 5);
  EXPECT_DOUBLE_EQ(percentages.at("Post Processing"), 20);
  EXPECT_EQ(timings.bottleneckStage(), "Embedding Extraction");

  // Ties go to the earlier stage; NaN never wins; a negative total gives no percentages.
  EXPECT_EQ(PipelineTimings(0, 0, 3, 1, 3, 0).bottleneckStage(), "Segmentation");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN in the first stage leaves that stage as the answer even though a later one holds 1. A
  // NaN further on is passed over for the 2 after it.
  EXPECT_EQ(PipelineTimings(nan, 1, 0, 0, 0, 0).bottleneckStage(), "Model Compilation");
  EXPECT_EQ(PipelineTimings(0, nan, 0, 2, 0, 0).bottleneckStage(), "Embedding Extraction");
  // One NaN stage makes the total NaN, and no share can be taken of that.
  EXPECT_TRUE(PipelineTimings(0, nan, 0, 2, 0, 0).stagePercentages().empty());
  EXPECT_TRUE(PipelineTimings(-1, 0, 0, 0, 0, 0).stagePercentages().empty());
}

TEST(PipelineTimingsTests, JsonKeepsStoredTotals) {
  // The totals disagree with the stages on purpose: the sums would be 12 and 21, not 100 and 0.25.
  // Recomputing them on load would therefore be noticed.
  const auto json = nlohmann::json::parse(R"({
    "modelCompilationSeconds": 1, "audioLoadingSeconds": 2, "segmentationSeconds": 3,
    "embeddingExtractionSeconds": 4, "speakerClusteringSeconds": 5, "postProcessingSeconds": 6,
    "totalInferenceSeconds": 100, "totalProcessingSeconds": 0.25})");
  const auto timings = PipelineTimings::fromJson(json);
  EXPECT_EQ(timings.segmentationSeconds, 3);
  EXPECT_EQ(timings.totalInferenceSeconds, 100);
  EXPECT_EQ(timings.totalProcessingSeconds, 0.25);

  const auto written = timings.toJson();
  // The written order is the order of the fields. Alphabetical order, which a plain nlohmann::json
  // object uses, would put audioLoadingSeconds first.
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                                            "embeddingExtractionSeconds", "speakerClusteringSeconds",
                                            "postProcessingSeconds", "totalInferenceSeconds",
                                            "totalProcessingSeconds"}));
  // The round trip goes through text, so the doubles must survive printing and parsing as well.
  EXPECT_EQ(PipelineTimings::fromJson(nlohmann::json::parse(written.dump())), timings);

  auto missing = json;
  // A total is required like the other fields; it is not filled in from the stages.
  missing.erase("totalProcessingSeconds");
  EXPECT_THROW(PipelineTimings::fromJson(missing), nlohmann::json::exception);
  // A numeric string, a boolean and null are all refused rather than converted.
  for (const nlohmann::json& notNumber : {nlohmann::json("1"), nlohmann::json(true), nlohmann::json(nullptr)}) {
    auto wrong = json;
    wrong["audioLoadingSeconds"] = notNumber;
    EXPECT_THROW(PipelineTimings::fromJson(wrong), nlohmann::json::exception) << notNumber.dump();
  }
}

TEST(DiarizerErrorTests, Descriptions) {
  // The empty detail keeps the prefix with its trailing space, so callers can rely on the text
  // being a plain concatenation.
  const std::vector<std::pair<DiarizerError, std::string>> cases = {
      {DiarizerError::processingFailed(""), "Processing failed: "},
      {DiarizerError::processingFailed("bad shape"), "Processing failed: bad shape"},
      {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
      {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
      {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models."},
      {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
      {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
      {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory."},
      {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
  EXPECT_EQ(DiarizerError::processingFailed("x").errorCase(), DiarizerError::Case::processingFailed);
  // message() gives the bare detail, while what() adds the prefix.
  EXPECT_EQ(DiarizerError::processingFailed("x").message(), "x");
  // Callers that catch the common base type must still get the specific text.
  const Error& base = DiarizerError::notInitialized();
  EXPECT_NE(std::string(base.what()).find("not initialized"), std::string::npos);
}

TEST(TimedSpeakerSegmentTests, FreshIdsAndDuration) {
  const TimedSpeakerSegment a("1", {0.5f, 0.25f}, 1.5f, 4.0f, 0.9f);
  const TimedSpeakerSegment b("1", {0.5f, 0.25f}, 1.5f, 4.0f, 0.9f);
  // Ids are made per object, not derived from content: these two have identical arguments.
  EXPECT_NE(a.id, b.id);
  // 4.0 - 1.5 is exact in float, so no tolerance is needed.
  EXPECT_EQ(a.durationSeconds(), 2.5f);
  EXPECT_EQ(a.speakerId, "1");

  const DiarizationResult result{{a, b}, std::nullopt, std::nullopt};
  EXPECT_EQ(result.segments.size(), 2u);
  EXPECT_FALSE(result.speakerDatabase.has_value());
}
