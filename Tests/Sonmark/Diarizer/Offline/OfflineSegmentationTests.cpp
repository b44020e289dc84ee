/*
 * These tests run the segmentation processor on synthetic audio whose sample level picks the
 * fixture model's winning class, so window counts, decoded weights and log lines can be worked out
 * by hand. Audio goes through the fixture's run helper into overlapping, zero-padded windows, then
 * in batches through the model, and comes back as per-window log probabilities and speaker
 * weights. Some tests also read the processor's pooled input buffers after a run to see what the
 * model was given. Handlers, cancellation and model errors are driven through the same entry
 * point.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "OfflineTestSupport.h"
#include "Sonmark/Diarizer/Offline/OfflineSegmentation.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using namespace testing::offline;
using testing::loadFixtureModel;

constexpr auto float32 = MLMultiArrayDataType::float32;

// Samples whose mean level puts every frame in `levelClass`.
std::vector<float> level(int levelClass, int64_t samples) {
  return std::vector<float>(static_cast<std::size_t>(samples), 0.1f * static_cast<float>(levelClass));
}

// Ties go to the lowest class, since max_element returns the first maximum. An empty row gives 0,
// so callers that depend on the class count check the row size separately.
std::size_t winningClass(const std::vector<float>& logProbs) {
  return static_cast<std::size_t>(std::max_element(logProbs.begin(), logProbs.end()) - logProbs.begin());
}

// GoogleTest builds a new instance for each test, so pooled buffers and captured log lines are not
// carried from one test to the next. Within a test, successive runs share the one processor.
class OfflineSegmentationTest : public ::testing::Test {
 protected:
  // The defaults give a run with no handler, the default configuration and the shared segmentation
  // fixture. A null model selects that fixture; a caller that passes its own must keep it alive
  // for the call.
  SegmentationOutput run(const std::vector<float>& audio, const OfflineSegmentationProcessor::ChunkHandler& handler = {},
                         const OfflineDiarizerConfig& config = OfflineDiarizerConfig::defaultConfig(),
                         const MLModel* model = nullptr) {
    const ArrayAudioSampleSource source(audio);
    return processor.process(source, model ? *model : *segmentationModel(), config, handler);
  }

  OfflineSegmentationProcessor processor;
  testing::ScopedLogCapture log;
};

TEST_F(OfflineSegmentationTest, AnEmptySourceHasNoSpeech) {
  const auto error = offlineError([&] { run({}); });
  EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  EXPECT_STREQ(error.what(), "No speech detected in audio");
}

TEST_F(OfflineSegmentationTest, WindowsStartEveryStepUntilTheEnd) {
  // The step is 32000 samples, so windows start at 0, 32000, 64000, 96000 and 128000. A window
  // needs only its first sample inside the audio, not its whole length.
  const auto five = run(level(1, 160000));
  EXPECT_EQ(five.numChunks, 5);
  // Offsets are in seconds: 160000 samples span 10 seconds, so a 32000-sample step is 2 seconds.
  EXPECT_EQ(five.chunkOffsets, (std::vector<double>{0, 2, 4, 6, 8}));
  EXPECT_EQ(five.numFrames, 589);
  EXPECT_EQ(five.numSpeakers, 3);
  EXPECT_DOUBLE_EQ(five.frameDuration, 10.0 / 589);
  EXPECT_TRUE(log.sink().contains("Offline segmentation: chunkSize=160000, stepSize=32000, totalSamples=160000"));
  // Window 0 is filled with real audio of class 1, which belongs to the first speaker alone, so
  // that speaker gets all 589 frames.
  EXPECT_TRUE(log.sink().contains("Chunk 0 speaker frame counts: [589, 0, 0]"));

  // One sample more and a sixth window starts at 160000, holding just that sample.
  EXPECT_EQ(run(level(1, 160001)).numChunks, 6);

  // One sample: a single window holding it and then zeros.
  const auto one = run({0.5f});
  EXPECT_EQ(one.numChunks, 1);
  // Name and shape must match the processor's own request, batch size and window length included,
  // to get back the buffer with the last run's input still in it.
  auto input = processor.memoryOptimizer().getPooledBuffer("offline_segmentation_audio_1_160000", {1, 1, 160000},
                                                           float32);
  EXPECT_EQ(input->floatAt(0), 0.5f);
  EXPECT_EQ(input->floatAt(1), 0.0f);
  EXPECT_EQ(input->floatAt(159999), 0.0f);
}

TEST_F(OfflineSegmentationTest, ThirtyThreeWindowsRunAsBatchesOfThirtyTwoAndOne) {
  // Sample i holds i / 2^21, so every window's content is recognisable.
  std::vector<float> audio(32 * 32000 + 1);
  // Each index is below 2^24 and the divisor is a power of two, so the floats are exact and
  // distinct, and the buffer checks can use plain equality.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i) / 2097152.0f;
  std::vector<int64_t> delivered;
  const auto output = run(audio, [&](SegmentationChunk chunk) {
    delivered.push_back(chunk.chunkIndex);
    return SegmentationChunkContinuation::proceed;
  });
  EXPECT_EQ(output.numChunks, 33);
  ASSERT_EQ(delivered.size(), 33u);
  for (int64_t i = 0; i < 33; ++i) EXPECT_EQ(delivered[static_cast<std::size_t>(i)], i);

  auto& pool = processor.memoryOptimizer();
  auto full = pool.getPooledBuffer("offline_segmentation_audio_32_160000", {32, 1, 160000}, float32);
  auto last = pool.getPooledBuffer("offline_segmentation_audio_1_160000", {1, 1, 160000}, float32);
  // Window 31 starts at 31 × 32000 and runs past the end into zeros; window 32 holds the final
  // sample and zeros.
  EXPECT_EQ(full->floatAt(31 * 160000 + 5), audio[31 * 32000 + 5]);
  // Offset 32000 into window 31 is sample 31 × 32000 + 32000 = 1024000, the last of the audio; the
  // next position must already be padding.
  EXPECT_EQ(full->floatAt(31 * 160000 + 32000), audio[32 * 32000]);
  EXPECT_EQ(full->floatAt(31 * 160000 + 32001), 0.0f);
  EXPECT_EQ(last->floatAt(0), audio[32 * 32000]);
  EXPECT_EQ(last->floatAt(1), 0.0f);
}

TEST_F(OfflineSegmentationTest, ClassesBecomeTheSummedWeightsOfTheirSpeakers) {
  // One 10-second window per class.
  std::vector<float> audio;
  for (int c = 0; c <= 6; ++c) {
    const auto part = level(c, 160000);
    audio.insert(audio.end(), part.begin(), part.end());
  }
  auto config = OfflineDiarizerConfig::defaultConfig();
  // A ratio of 1 makes the step as long as the window. With overlapping windows most would mix two
  // levels, and window c would no longer stand for class c.
  config.segmentation.stepRatio = 1;
  const auto output = run(audio, {}, config);
  ASSERT_EQ(output.numChunks, 7);
  // Class 0 is silence, 1 to 3 are single speakers, and 4 to 6 are the pairs 0+1, 0+2 and 1+2.
  const std::vector<std::vector<float>> expected = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                                    {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  for (std::size_t c = 0; c < expected.size(); ++c) {
    const auto& frame = output.speakerWeights[c][100];
    EXPECT_EQ(frame, expected[c]) << "class " << c;
    ASSERT_EQ(output.logProbs[c][100].size(), 7u);
    // A log probability of 0 is a probability of 1, which is why the weights above can be compared
    // exactly with ones and zeros.
    EXPECT_EQ(output.logProbs[c][100][c], 0.0f);
    EXPECT_EQ(winningClass(output.logProbs[c][100]), c);
  }
  // Silence weighs exactly nothing.
  EXPECT_EQ(output.speakerWeights[0][0], (std::vector<float>{0, 0, 0}));
}

TEST_F(OfflineSegmentationTest, OutputFormsAndNames) {
  const auto audio = level(4, 100000);
  // With the default step, 100000 samples give windows at 0, 32000, 64000 and 96000. The first one
  // covers the same audio as the single window used below, so index 0 can be compared.
  const auto reference = run(audio, {}, OfflineDiarizerConfig::defaultConfig());

  // [F, C] for a single window decodes like [1, F, C].
  const auto squeezed = loadFixtureModel(segmentationFixture({.squeezeSingleWindow = true}));
  auto config = OfflineDiarizerConfig::defaultConfig();
  // The output without a batch dimension can describe one window only, so the step is widened
  // until these 100000 samples need just one.
  config.segmentation.stepRatio = 1;
  const auto one = run(audio, {}, config, squeezed.get());
  ASSERT_EQ(one.numChunks, 1);
  EXPECT_EQ(one.logProbs[0], reference.logProbs[0]);
  EXPECT_EQ(one.speakerWeights[0], reference.speakerWeights[0]);

  // "log_prob" is the second name looked for.
  const auto logProb = loadFixtureModel(segmentationFixture({.outputName = "log_prob"}));
  EXPECT_EQ(run(audio, {}, OfflineDiarizerConfig::defaultConfig(), logProb.get()).speakerWeights,
            reference.speakerWeights);

  // ML programs give arrays only.
  if (!testing::fixturesAreMLPrograms()) {
    const auto scalars = loadFixtureModel(segmentationFixture({.onlyNonArrayOutputs = true}));
    EXPECT_STREQ(offlineError([&] { run(audio, {}, config, scalars.get()); }).what(),
                 "Processing failed: Segmentation model missing expected multiarray output. Available: "
                 "[\"count\", \"level\"]");
  }

  // A model that decodes fewer windows than it was given is refused, not over-read.
  const auto firstOnly = loadFixtureModel(segmentationFixture({.firstWindowOnly = true}));
  EXPECT_STREQ(offlineError([&] { run(audio, {}, OfflineDiarizerConfig::defaultConfig(), firstOnly.get()); }).what(),
               "Processing failed: Segmentation model returned 1 windows for a batch of 4");
}

TEST_F(OfflineSegmentationTest, StoppingTheHandlerKeepsDecoding) {
  int calls = 0;
  const auto output = run(level(2, 160000), [&](SegmentationChunk chunk) {
    ++calls;
    EXPECT_EQ(chunk.chunkIndex, 0);
    EXPECT_EQ(chunk.speakerWeights.size(), 589u);
    EXPECT_DOUBLE_EQ(chunk.frameDuration, 10.0 / 589);
    return SegmentationChunkContinuation::stop;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output.numChunks, 5);
  EXPECT_EQ(output.speakerWeights.size(), 5u);
}

TEST_F(OfflineSegmentationTest, CancellationEndsTheRunAfterTheBatch) {
  std::stop_source stop;
  int calls = 0;
  const ArrayAudioSampleSource source(level(1, 160000));
  EXPECT_THROW(processor.process(source, *segmentationModel(), OfflineDiarizerConfig::defaultConfig(),
                                 [&](SegmentationChunk) {
                                   ++calls;
                                   // The request comes during the first of five deliveries while
                                   // the handler keeps answering proceed, so nothing but the token
                                   // can end this run.
                                   stop.request_stop();
                                   return SegmentationChunkContinuation::proceed;
                                 },
                                 stop.get_token()),
               CancellationError);
  // The whole batch was delivered before the check after it.
  EXPECT_EQ(calls, 5);
}

TEST_F(OfflineSegmentationTest, ModelErrorsPassThrough) {
  if (testing::fixturesAreMLPrograms()) GTEST_SKIP() << "an ML program cannot raise on a value";
  const auto raising = loadFixtureModel(segmentationFixture({.raiseOnMarker = true}));
  auto audio = level(1, 50000);
  // Sample 40000 lies in both windows of this audio, which start at 0 and 32000.
  audio[40000] = kMarkerSample;
  EXPECT_THROW(run(audio, {}, OfflineDiarizerConfig::defaultConfig(), raising.get()), MLModelError);
}

TEST_F(OfflineSegmentationTest, TheTimingLineGoesToStandardError) {
  testing::StderrCapture capture;
  // The five windows have 2945 frames and hold 160000, 128000, 96000, 64000 and 32000 real
  // samples. That is three fifths of their length, hence about 0.6 speech; 1769 / 2945 rounds to
  // 0.601.
  run(level(1, 160000));
  const auto text = capture.finish();
  EXPECT_NE(text.find("[Profiling] Segmentation timings: windows=5 prepareTotal="), std::string::npos) << text;
  EXPECT_NE(text.find("predictionTotal="), std::string::npos);
  // The final windows run into the zeros past the end.
  EXPECT_TRUE(log.sink().contains(
      "Segmentation histogram: speechFrames=1769 totalFrames=2945 speechRatio=0.601 avgNonSpeechProb=0.399"));
  EXPECT_TRUE(log.sink().contains("Winning speaker probability stats: count=1769, avg=1.000, min=1.000, max=1.000"));
}

TEST_F(OfflineSegmentationTest, WindowsOfAnyLengthReachTheModelUnshifted) {
  // 590-sample windows (rows padded to 592), one frame per sample: window k holds level class
  // k + 1, so a window read two samples per row off would see its neighbour's class.
  const auto model = loadFixtureModel(segmentationFixture({.anyWindowLength = true}));
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.segmentation.sampleRate = 944;
  config.segmentation.windowDurationSeconds = 0.625;
  config.segmentation.stepRatio = 1;
  // 944 × 0.625 is exactly 590. The assertion guards the premise, because a length that needs no
  // row padding would let the test pass without testing anything.
  ASSERT_EQ(config.samplesPerWindow(), 590);
  std::vector<float> audio;
  for (int k = 0; k < 5; ++k) {
    const auto part = level(k + 1, 590);
    audio.insert(audio.end(), part.begin(), part.end());
  }
  const auto output = run(audio, {}, config, model.get());
  ASSERT_EQ(output.numChunks, 5);
  for (std::size_t k = 0; k < 5; ++k) {
    // The model yields 589 frames for 590 samples, so the last sample of a window has no frame to
    // check.
    for (std::size_t f = 0; f < 589; ++f) {
      ASSERT_EQ(winningClass(output.logProbs[k][f]), k + 1) << "window " << k << " frame " << f;
    }
  }
}

}  // namespace
}  // namespace sonmark
