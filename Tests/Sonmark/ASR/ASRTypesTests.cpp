/*
 * Tests the value types around speech recognition: constants and default configuration, results
 * with their JSON form, errors with their messages, and performance metrics with the monitor that
 * gathers them. Results and metrics are written to JSON and read back, where an absent optional
 * value means an absent key and a missing required one throws. The monitor tests record sessions,
 * either with given figures or by timing a callable, and then read the aggregate. Exact strings
 * are compared throughout, so a change of wording, rounding or key order shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Sonmark/ASR/ASRTypes.h"
#include "Support/ExpectError.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using testing::expectError;

TEST(ASRConstantsTest, EncoderFramesCoverTheSamples) {
  // A frame spans 1280 samples and a started frame counts as whole: 1281 samples need 2 frames,
  // and 240000 / 1280 = 187.5 gives 188. Zero samples give zero frames.
  const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
  for (auto [samples, frames] : cases) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
  EXPECT_EQ(ASRConstants::maxModelSamples, 240000);
}

TEST(ASRConfigTest, Defaults) {
  const auto& config = ASRConfig::defaultConfig();
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.encoderHiddenSize, 1024);
  EXPECT_TRUE(config.streamingEnabled);
  EXPECT_EQ(config.streamingThreshold, 480000);
  const auto& tdt = config.tdtConfig;
  // Compared as one value, so a changed default in any field that takes part in the equality fails
  // here.
  EXPECT_EQ(tdt, TdtConfig(true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5));
  // Both calls must return the same object, so references to it may be kept.
  EXPECT_EQ(&ASRConfig::defaultConfig(), &config);
}

TEST(ASRResultTest, RealTimeFactor) {
  // Audio length divided by processing time: 10 / 0.5 = 20. A zero time is not treated specially,
  // so the division yields infinity, or NaN when the length is zero too. NaN is unequal even to
  // itself and needs its own check.
  EXPECT_EQ(ASRResult("", 0, 10, 0.5).rtfx(), 20.0f);
  EXPECT_EQ(ASRResult("", 0, 10, 0).rtfx(), INFINITY);
  EXPECT_TRUE(std::isnan(ASRResult("", 0, 0, 0).rtfx()));
}

TEST(ASRResultTest, WithRescoringReplacesTextAndTerms) {
  ASRResult result("old", 0.5f, 2, 1, std::vector<TokenTiming>{}, std::nullopt, std::vector<std::string>{"a"},
                   std::vector<std::string>{"a"});
  // Passing no value clears the term lists; it does not mean keep the old ones. The remaining
  // fields are carried over.
  auto cleared = result.withRescoring("new", std::nullopt, std::nullopt);
  EXPECT_EQ(cleared.text, "new");
  EXPECT_FALSE(cleared.ctcDetectedTerms);
  EXPECT_FALSE(cleared.ctcAppliedTerms);
  EXPECT_EQ(cleared.tokenTimings, result.tokenTimings);
  EXPECT_EQ(cleared.confidence, 0.5f);
  auto replaced = result.withRescoring("x", std::vector<std::string>{"b", "c"}, std::vector<std::string>{});
  EXPECT_EQ(replaced.ctcDetectedTerms, (std::vector<std::string>{"b", "c"}));
  // An empty list is still a present value and must not turn into an absent one.
  EXPECT_EQ(replaced.ctcAppliedTerms, std::vector<std::string>{});
}

TEST(ASRResultTest, JsonKeysAndOptionalFields) {
  ASRResult bare("hi", 0.9f, 1.5, 0.25);
  // Converted straight to double, 0.9f would print as 0.8999999761581421, so floats have to be
  // written with their own shortest digits. Keys keep the order in which they were added.
  EXPECT_EQ(bare.toJson().dump(), R"({"text":"hi","confidence":0.9,"duration":1.5,"processingTime":0.25})");

  ASRResult empty = bare;
  // A present but empty list is written as an empty array, while an absent one leaves out its key.
  empty.tokenTimings = std::vector<TokenTiming>{};
  EXPECT_EQ(empty.toJson().dump(),
            R"({"text":"hi","confidence":0.9,"duration":1.5,"processingTime":0.25,"tokenTimings":[]})");

  ASRResult full("hi", 0.9f, 1.5, 0.25, std::vector<TokenTiming>{TokenTiming(" hi", 7, 0.08, 0.16, 0.7f)},
                 ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 2.5f, 100.5f, std::nullopt}, std::vector<std::string>{"x"},
                 std::vector<std::string>{});
  const std::string text = full.toJson().dump();
  EXPECT_EQ(text,
            R"({"text":"hi","confidence":0.9,"duration":1.5,"processingTime":0.25,)"
            R"("tokenTimings":[{"token":" hi","tokenId":7,"startTime":0.08,"endTime":0.16,"confidence":0.7}],)"
            R"("performanceMetrics":{"preprocessorTime":0.1,"encoderTime":0.2,"decoderTime":0.3,)"
            R"("totalProcessingTime":0.6,"rtfx":2.5,"peakMemoryMB":100.5},)"
            R"("ctcDetectedTerms":["x"],"ctcAppliedTerms":[]})");
  // The text is parsed into a JSON type that sorts its keys, so reading must go by name and not by
  // position. Equality also shows that the shortened float digits restore the same values.
  EXPECT_EQ(ASRResult::fromJson(nlohmann::json::parse(text)), full);
}

TEST(ASRResultTest, ReadingJson) {
  // Whole numbers are accepted for the floating-point fields, and an explicit null reads like a
  // missing key.
  auto minimal = ASRResult::fromJson(
      nlohmann::json::parse(R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"tokenTimings":null})"));
  EXPECT_EQ(minimal.text, "a");
  EXPECT_FALSE(minimal.tokenTimings);
  EXPECT_FALSE(minimal.performanceMetrics);
  EXPECT_FALSE(minimal.ctcDetectedTerms);
  EXPECT_FALSE(minimal.ctcAppliedTerms);

  // Confidence is required, both in a result and in a token timing. A list field that is present
  // but holds an object is an error and is not treated as absent.
  EXPECT_THROW(ASRResult::fromJson(nlohmann::json::parse(R"({"text":"a","duration":2,"processingTime":3})")),
               nlohmann::json::exception);
  EXPECT_THROW(TokenTiming::fromJson(nlohmann::json::parse(R"({"token":"a","tokenId":1,"startTime":0,"endTime":1})")),
               nlohmann::json::exception);
  EXPECT_THROW(ASRResult::fromJson(nlohmann::json::parse(
                   R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"tokenTimings":{}})")),
               nlohmann::json::exception);
}

TEST(ASRErrorTest, Descriptions) {
  // The wrapped exception's own message has to appear at the end of the description, so the cause
  // is not lost.
  const auto denied = std::make_exception_ptr(std::runtime_error("Permission denied"));
  EXPECT_STREQ(ASRError::processingFailed("x").what(), "ASR processing failed: x");
  EXPECT_STREQ(ASRError::unsupportedPlatform("Needs more").what(), "Needs more");
  EXPECT_STREQ(ASRError::streamingConversionFailed(denied).what(), "Streaming audio conversion failed: Permission denied");
  EXPECT_STREQ(ASRError::fileAccessFailed("/tmp/a.wav", denied).what(),
               "Failed to access audio file at /tmp/a.wav: Permission denied");
  EXPECT_STREQ(ASRError::notInitialized().what(), "AsrManager not initialized. Call initialize() first.");
  EXPECT_STREQ(ASRError::invalidAudioData().what(),
               "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
  EXPECT_STREQ(ASRError::modelLoadFailed().what(), "Failed to load Parakeet CoreML models.");
  EXPECT_STREQ(ASRError::modelCompilationFailed().what(), "CoreML model compilation failed after recovery attempts.");
  EXPECT_EQ(ASRError::processingFailed("x").errorCase(), ASRError::Case::processingFailed);
  EXPECT_STREQ(audioSourceName(AudioSource::system), "system");
}

// MARK: - Performance metrics

TEST(ASRPerformanceMetricsTest, SummaryAndJson) {
  // Times are printed with three decimals, the other figures with one: 0.1234 becomes 0.123 and
  // 256.06 becomes 256.1. A missing GPU figure reads N/A in the summary but is left out of the
  // JSON.
  ASRPerformanceMetrics metrics{0.1234, 0.5, 1, 2.25, 12.34f, 256.06f, std::nullopt};
  EXPECT_EQ(metrics.summary(),
            "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 0.500s\n- Decoder: 1.000s\n- Total: 2.250s\n"
            "- RTFx: 12.3x real-time\n- Peak Memory: 256.1 MB\n- GPU Utilization: N/A");
  EXPECT_FALSE(metrics.toJson().contains("gpuUtilization"));
  metrics.gpuUtilization = 42.5f;
  EXPECT_TRUE(metrics.summary().ends_with("- GPU Utilization: 42.5%"));
  EXPECT_EQ(metrics.toJson()["gpuUtilization"], 42.5);
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(metrics.toJson()), metrics);

  auto missing = metrics.toJson();
  // Unlike the GPU figure, this key is required. A wrong type throws as well and is not replaced
  // by zero.
  missing.erase("rtfx");
  EXPECT_THROW(ASRPerformanceMetrics::fromJson(missing), nlohmann::json::exception);
  auto mistyped = metrics.toJson();
  mistyped["encoderTime"] = "fast";
  EXPECT_THROW(ASRPerformanceMetrics::fromJson(mistyped), nlohmann::json::exception);
}

class RecordingMonitor : public PerformanceMonitor {
 public:
  void add(float rtfx, double total, float peak) {
    // The audio length is worked out backwards from the wanted factor: 20 with a total of 3
    // seconds means 60 seconds of audio. Tests can thus state the factor directly.
    recordSession("op", rtfx * static_cast<float>(total), total, peak, 0);
  }
};

TEST(PerformanceMonitorTest, AggregatesSessions) {
  // Set up before the monitor so that the line logged for each session is captured.
  testing::ScopedLogCapture logs;
  RecordingMonitor monitor;
  EXPECT_FALSE(monitor.getAggregatedMetrics());
  monitor.add(10, 1.0, 100);
  monitor.add(20, 3.0, 300);
  auto aggregated = monitor.getAggregatedMetrics();
  ASSERT_TRUE(aggregated);
  // The plain mean of the session factors, (10 + 20) / 2 = 15. Dividing all audio by all
  // processing time, 70 / 4, would give 17.5. Memory is the maximum, not a mean.
  EXPECT_FLOAT_EQ(aggregated->averageRTFx, 15);
  EXPECT_DOUBLE_EQ(aggregated->averageProcessingTime, 2.0);
  EXPECT_EQ(aggregated->maxMemoryMB, 300);
  EXPECT_EQ(aggregated->sampleCount, 2);
  EXPECT_EQ(aggregated->summary(),
            "Aggregated Metrics (2 samples):\n- Average RTFx: 15.0x real-time\n- Average Processing Time: 2.000s\n"
            "- Max Memory Usage: 300.0 MB");
  EXPECT_TRUE(logs.sink().contains("op completed: Performance Metrics:"));
  monitor.reset();
  EXPECT_FALSE(monitor.getAggregatedMetrics());
}

TEST(PerformanceMonitorTest, TracksSessionsAndComponents) {
  testing::ScopedLogCapture logs;
  PerformanceMonitor monitor;
  // The callable's result is handed back together with the measured figures. Only the whole run is
  // timed, so the stage times stay zero.
  auto session = monitor.trackSession("transcribe", 4.0f, [] { return 7; });
  EXPECT_EQ(session.result, 7);
  EXPECT_GT(session.metrics.totalProcessingTime, 0);
  EXPECT_GT(session.metrics.peakMemoryMB, 0);
  EXPECT_EQ(session.metrics.preprocessorTime, 0);
  EXPECT_FALSE(session.metrics.gpuUtilization);
  EXPECT_EQ(monitor.metrics().size(), 1u);

  // An exception passes through to the caller and leaves no record, so failed sessions do not
  // enter the averages.
  EXPECT_THROW(monitor.trackSession("fails", 1.0f, []() -> int { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(monitor.metrics().size(), 1u);

  auto component = monitor.trackComponent("decoder", [] { return std::string("done"); });
  EXPECT_EQ(component.result, "done");
  EXPECT_GE(component.time, 0);
  // Component timings go back to the caller only and are not counted as sessions.
  EXPECT_EQ(monitor.metrics().size(), 1u);
}

}  // namespace
}  // namespace sonmark
