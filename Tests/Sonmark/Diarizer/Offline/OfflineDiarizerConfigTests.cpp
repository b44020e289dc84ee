/*
 * Covers the settings of the offline diarizer and the errors they raise. Most tests start from the
 * default configuration, change a field or two and call validate, which throws an
 * OfflineDiarizationError for the first rule broken. The tests fix the order of the rules, the
 * exact message texts and which ends of each range are allowed. The remaining ones check derived
 * sample counts, the flat constructor, and the copies made when a speaker count is set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "OfflineTestSupport.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerConfig.h"

namespace sonmark {
namespace {

using Case = OfflineDiarizationError::Case;
using testing::offline::offlineError;

// NaN makes every ordered comparison false, so it slips past a check written as "reject when value
// <= 0" and is caught only by one that demands a value inside the range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OfflineDiarizationErrorTests, DescriptionsAreThePrefixAndThePayload) {
  EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("Segmentation").what(), "Model not loaded: Segmentation");
  EXPECT_STREQ(OfflineDiarizationError::invalidConfiguration("x").what(), "Invalid configuration: x");
  EXPECT_STREQ(OfflineDiarizationError::invalidBatchSize("y").what(), "Invalid batch size: y");
  // An empty payload leaves the prefix with its colon and trailing space; nothing is trimmed.
  EXPECT_STREQ(OfflineDiarizationError::processingFailed("").what(), "Processing failed: ");
  EXPECT_STREQ(OfflineDiarizationError::exportFailed("z").what(), "Failed to export data: z");
  EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
  EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().errorCase(), Case::noSpeechDetected);
  // Every library error is a sonmark::Error.
  EXPECT_THROW(throw OfflineDiarizationError::processingFailed("p"), Error);
}

TEST(OfflineDiarizerConfigTests, TheDefaultValidatesWithItsSampleCounts) {
  const auto config = OfflineDiarizerConfig::defaultConfig();
  EXPECT_NO_THROW(config.validate());
  // 10 s at 16000 samples per second. The step of 32000 samples is a fifth of the window, so
  // neighbouring windows share 8 of their 10 seconds.
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
  EXPECT_EQ(config.windowDuration(), 10.0);
  EXPECT_EQ(config.embeddingBatchSize(), 32);
  EXPECT_EQ(config.clusteringThreshold(), 0.6);
  EXPECT_FALSE(config.clustering.numSpeakers.has_value());
  EXPECT_FALSE(config.embeddingExportPath().has_value());
}

TEST(OfflineDiarizerConfigTests, TheFlatFormReachesTheGroups) {
  // The arguments are positional and numeric types convert into one another silently, so a swapped
  // pair would still compile. Neighbouring numbers differ here, which lets the checks below notice
  // such a swap.
  OfflineDiarizerConfig config(0.7, 0.1, 0.9, 5.0, 8000, 0.5, 16, false, 0.5, 0.2, false, 0.6f, 0.4f, 0.3, 0.25, 10,
                               0.001, std::string("out.json"));
  EXPECT_EQ(config.clustering.threshold, 0.7);
  EXPECT_EQ(config.clustering.warmStartFa, 0.1);
  EXPECT_EQ(config.clustering.warmStartFb, 0.9);
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 5.0);
  EXPECT_EQ(config.segmentation.sampleRate, 8000);
  EXPECT_EQ(config.segmentation.stepRatio, 0.5);
  EXPECT_EQ(config.embedding.batchSize, 16);
  EXPECT_FALSE(config.embedding.excludeOverlap);
  EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 0.5);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
  EXPECT_FALSE(config.postProcessing.exclusiveSegments);
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
  EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
  EXPECT_EQ(config.segmentation.minDurationOn, 0.3);
  EXPECT_EQ(config.segmentation.minDurationOff, 0.25);
  EXPECT_EQ(config.vbx.maxIterations, 10);
  EXPECT_EQ(config.vbx.convergenceTolerance, 0.001);
  EXPECT_EQ(config.exportOptions.embeddingsPath, "out.json");
  // The flat form takes no speaker counts. The test asks whether an optional holds a value, so a
  // stored 0 would also count as set.
  EXPECT_FALSE(config.clustering.minSpeakers || config.clustering.maxSpeakers || config.clustering.numSpeakers);
  // 5.0 s * 8000 samples per second, so the count follows the configured rate and not the default
  // one.
  EXPECT_EQ(config.samplesPerWindow(), 40000);

  // The setters write into the nested groups, so both ways of access see one value.
  config.setSegmentationStepRatio(0.25);
  config.setMaxVBxIterations(3);
  EXPECT_EQ(config.segmentation.stepRatio, 0.25);
  EXPECT_EQ(config.vbx.maxIterations, 3);
}

TEST(OfflineDiarizerConfigTests, ChecksRunInOrderWithTheirMessages) {
  // One case: a change applied to a default configuration, and the error that validate must then
  // raise. The name only labels a failed expectation.
  struct Row {
    const char* name;
    std::function<void(OfflineDiarizerConfig&)> change;
    Case errorCase;
    const char* description;
  };
  // Rows follow the groups of settings, and the messages are compared in full. Whole numbers are
  // printed with a decimal, as in 0.0 or -10.0, and 1.0000001 keeps its digits. In the warm-start
  // row only Fb is out of range, yet both values are printed. The last row asks for 1e300 s *
  // 16000 = 1.6e304 samples; converting such a double to a 64-bit integer is undefined in C++, so
  // it has to be refused before any count is computed.
  const std::vector<Row> rows = {
      {"threshold before batch size",
       [](auto& c) {
         // Both fields break their rule, and the expected message names the threshold, so that
         // rule must be tested before the batch size.
         c.clustering.threshold = 0;
         c.embedding.batchSize = 0;
       },
       Case::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"threshold above sqrt(2)", [](auto& c) { c.clustering.threshold = 1.5; }, Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
      {"warm start", [](auto& c) { c.clustering.warmStartFa = 0.0001; c.clustering.warmStartFb = -1; },
       Case::invalidConfiguration,
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0001, Fb=-1.0)"},
      {"window", [](auto& c) { c.segmentation.windowDurationSeconds = -10; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -10.0"},
      {"sample rate", [](auto& c) { c.segmentation.sampleRate = 0; }, Case::invalidConfiguration,
       "Invalid configuration: sampleRate must be positive"},
      {"step ratio 0", [](auto& c) { c.segmentation.stepRatio = 0; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
      {"step ratio above 1", [](auto& c) { c.segmentation.stepRatio = 1.0000001; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.0000001"},
      {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be > 0"},
      {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"iterations", [](auto& c) { c.vbx.maxIterations = 0; }, Case::invalidConfiguration,
       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {"tolerance", [](auto& c) { c.vbx.convergenceTolerance = 0; }, Case::invalidConfiguration,
       "Invalid configuration: convergenceTolerance must be positive"},
      {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1; }, Case::invalidConfiguration,
       "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
      {"min gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = -0.1; }, Case::invalidConfiguration,
       "Invalid configuration: minGapDuration must be >= 0"},
      {"duration on", [](auto& c) { c.segmentation.minDurationOn = -1; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOn must be >= 0"},
      {"duration off", [](auto& c) { c.segmentation.minDurationOff = -1; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOff must be >= 0"},
      {"onset", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Case::invalidConfiguration,
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Case::invalidConfiguration,
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {"unrepresentable window", [](auto& c) { c.segmentation.windowDurationSeconds = 1e300; },
       Case::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds * sampleRate must fit a 64-bit sample count, got "
       "1.6e+304"},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps one broken field from hiding the error of the next row.
    auto config = OfflineDiarizerConfig::defaultConfig();
    row.change(config);
    // offlineError runs the action and hands back the error it threw, so the case and the text can
    // both be checked from one call.
    const auto error = offlineError([&] { config.validate(); });
    EXPECT_EQ(error.errorCase(), row.errorCase) << row.name;
    EXPECT_STREQ(error.what(), row.description) << row.name;
  }
}

TEST(OfflineDiarizerConfigTests, NotANumberFailsEveryCheckedField) {
  // Holds the floating-point settings that validate checks; the two speech thresholds are floats
  // and take their NaN from nanf. With NaN both x <= 0 and x > 0 are false, so a rule rewritten
  // into its seemingly equal opposite would fail here.
  const std::vector<std::function<void(OfflineDiarizerConfig&)>> changes = {
      [](auto& c) { c.clustering.threshold = kNaN; },
      [](auto& c) { c.clustering.warmStartFa = kNaN; },
      [](auto& c) { c.clustering.warmStartFb = kNaN; },
      [](auto& c) { c.segmentation.windowDurationSeconds = kNaN; },
      [](auto& c) { c.segmentation.stepRatio = kNaN; },
      [](auto& c) { c.vbx.convergenceTolerance = kNaN; },
      [](auto& c) { c.embedding.minSegmentDurationSeconds = kNaN; },
      [](auto& c) { c.postProcessing.minGapDurationSeconds = kNaN; },
      [](auto& c) { c.segmentation.minDurationOn = kNaN; },
      [](auto& c) { c.segmentation.minDurationOff = kNaN; },
      [](auto& c) { c.segmentation.speechOnsetThreshold = std::nanf(""); },
      [](auto& c) { c.segmentation.speechOffsetThreshold = std::nanf(""); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    changes[i](config);
    // Only the type of the error is checked, so a NaN may be reported with any of the messages.
    EXPECT_THROW(config.validate(), OfflineDiarizationError) << "field " << i;
  }
}

TEST(OfflineDiarizerConfigTests, BoundaryValuesPass) {
  // The upper ends belong to their ranges: sqrt(2) for the threshold, 1 for the step ratio, 32 for
  // the batch size, and the onset itself for the offset.
  const std::vector<std::function<void(OfflineDiarizerConfig&)>> changes = {
      [](auto& c) { c.clustering.threshold = std::sqrt(2.0); },
      [](auto& c) { c.clustering.threshold = 1.2; },
      [](auto& c) { c.segmentation.stepRatio = 1; },
      [](auto& c) { c.embedding.batchSize = 32; },
      [](auto& c) { c.segmentation.speechOffsetThreshold = c.segmentation.speechOnsetThreshold; },
      [](auto& c) {
        // With the onset at 0 the offset range [0, onset] shrinks to the single value 0, so both
        // have to be set together; a positive offset would be refused.
        c.segmentation.speechOnsetThreshold = 0;
        c.segmentation.speechOffsetThreshold = 0;
      },
      // Speaker counts are not checked here.
      [](auto& c) {
        // SpeakerCountConstraints::resolve deals with such bounds once the number of embeddings is
        // known; it raises a minimum of -4 to 1, for example.
        c.clustering.minSpeakers = -3;
        c.clustering.maxSpeakers = 0;
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    changes[i](config);
    EXPECT_NO_THROW(config.validate()) << "change " << i;
  }
}

TEST(OfflineDiarizerConfigTests, ATinyStepIsOneSample) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.segmentation.windowDurationSeconds = 0.0001;  // 1.6 samples -> 1
  config.segmentation.stepRatio = 0.5;
  EXPECT_EQ(config.samplesPerWindow(), 1);
  // Half of a one-sample window truncates to 0. The result is raised to 1, because a step of 0
  // would never move the window forward.
  EXPECT_EQ(config.samplesPerStep(), 1);
}

TEST(OfflineDiarizerConfigTests, SpeakerCountCopiesLeaveTheReceiverAlone) {
  // Two arguments set a minimum and a maximum, one argument sets an exact count. Each form clears
  // what the other had set, so an exact count and a range do not stand side by side in the copies.
  const auto bounded = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
  const auto exact = bounded.withSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
  EXPECT_EQ(bounded.clustering.minSpeakers, 2);
  EXPECT_EQ(bounded.clustering.maxSpeakers, 5);

  // The explicit nullopt selects the range form with an open upper end; withSpeakers(2) alone
  // would mean exactly two speakers.
  const auto open = exact.withSpeakers(2, std::nullopt);
  EXPECT_EQ(open.clustering.minSpeakers, 2);
  EXPECT_FALSE(open.clustering.maxSpeakers.has_value());
  EXPECT_FALSE(open.clustering.numSpeakers.has_value());
}

}  // namespace
}  // namespace sonmark
