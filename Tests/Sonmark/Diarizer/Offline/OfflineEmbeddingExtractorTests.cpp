/*
 * Exercises OfflineEmbeddingExtractor from the binding of model inputs to the finished list of
 * TimedEmbedding. Most extraction tests build speaker weights by hand with frames, wrap them with
 * segmentation, run them over a tone and pick results by chunk and speaker with find. Others feed
 * chunks through an AsyncStream, to check errors, stopping and equality with the array form. Log
 * and stderr text serve as evidence for counts that the results do not show, such as fallback
 * masks and batches.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "OfflineTestSupport.h"
#include "Sonmark/Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using namespace testing::offline;
using testing::loadFixtureModel;

using Frames = std::vector<std::vector<float>>;
// A window of 10 s is divided into 589 frames, so one frame lasts about 0.017 s.
constexpr double kFrameDuration = 10.0 / 589;

// 589 frames of three speakers; speaker s is active (weight 1) on [from, to).
Frames frames(const std::vector<std::pair<int, int>>& spans, std::size_t count = 589) {
  // There are three speaker columns and no bounds checks: pass at most three spans, none ending
  // beyond count. Speakers without a span stay at 0 throughout.
  Frames weights(count, std::vector<float>(3, 0.0f));
  for (std::size_t s = 0; s < spans.size(); ++s) {
    for (int f = spans[s].first; f < spans[s].second; ++f) weights[static_cast<std::size_t>(f)][s] = 1.0f;
  }
  return weights;
}

// Frame count is taken from the first chunk, so chunks should have the same length unless a test
// wants otherwise. Offsets are 2 s apart: chunk 3 starts at 6 s. The logProbs field is not filled
// here.
SegmentationOutput segmentation(const std::vector<Frames>& chunks, double frameDuration = kFrameDuration) {
  SegmentationOutput output;
  output.speakerWeights = chunks;
  output.numChunks = static_cast<int64_t>(chunks.size());
  output.numFrames = chunks.empty() ? 0 : static_cast<int64_t>(chunks.front().size());
  output.numSpeakers = 3;
  for (std::size_t i = 0; i < chunks.size(); ++i) output.chunkOffsets.push_back(2.0 * static_cast<double>(i));
  output.frameDuration = frameDuration;
  return output;
}

// The pointer refers into the given vector, so that vector has to outlive it. Null means that the
// chunk and speaker pair produced no embedding, which tests should assert before dereferencing.
const TimedEmbedding* find(const std::vector<TimedEmbedding>& results, int64_t chunk, int64_t speaker) {
  for (const auto& result : results) {
    if (result.chunkIndex == chunk && result.speakerIndex == speaker) return &result;
  }
  return nullptr;
}

class OfflineEmbeddingExtractorTest : public ::testing::Test {
 protected:
  std::vector<float> audio = tone(440, 2, 12);
  testing::ScopedLogCapture log;
};

// Binding

TEST_F(OfflineEmbeddingExtractorTest, BindsTheDeclaredInputs) {
  const auto extractor = defaultExtractor();
  EXPECT_EQ(extractor.audioSampleCount(), 160000);
  EXPECT_EQ(extractor.fbankInputShape(), (std::vector<int64_t>{1, 1, 160000}));
  EXPECT_EQ(extractor.weightFrameCount(), 589);
  EXPECT_EQ(extractor.weightInputShape(), (std::vector<int64_t>{1, 589}));
  EXPECT_EQ(extractor.modelBatchLimit(), 32);
  EXPECT_TRUE(log.sink().contains(
      "Offline embedding configured with FBANK input audio[1\u00D71\u00D7160000] \u2192 fbank_features; embedding "
      "consumes fbank_features + weights[1\u00D7589] (frames=589), maxBatch=32, output=embedding"));

  OfflineDiarizerConfig config;
  // The configured batch size is clamped at both ends: 0 is raised to 1, and 100 comes down to 32.
  config.embedding.batchSize = 0;
  EXPECT_EQ(defaultExtractor(config).modelBatchLimit(), 1);
  config.embedding.batchSize = 100;
  EXPECT_EQ(defaultExtractor(config).modelBatchLimit(), 32);
}

TEST_F(OfflineEmbeddingExtractorTest, AModelDeclaringMoreSamplesGetsOneWindow) {
  // The model declares 480000 samples, yet the window stays at 160000. The input keeps the
  // declared shape and the part behind the window is left at zero.
  const OfflineEmbeddingExtractor extractor(loadFixtureModel(fbankFixture({.declaredShape = {1, 1, 480000}})),
                                            embeddingModel(), PLDATransform(pldaModel(), unitPsi()), {});
  EXPECT_EQ(extractor.audioSampleCount(), 160000);
  EXPECT_EQ(extractor.fbankInputShape(), (std::vector<int64_t>{1, 1, 480000}));
  const std::vector<float> samples(200000, 0.25f);
  // Of the 200000 samples offered, the first 160000 are copied: index 159999 is the last one with
  // audio and index 160000 is already padding.
  const auto input = extractor.prepareFbankInput(samples.data(), 200000);
  EXPECT_EQ(input->floatAt(159999), 0.25f);
  EXPECT_EQ(input->floatAt(160000), 0.0f);
  // A count of 0 is valid and gives silence, even though the pointer leads to non-zero samples.
  EXPECT_EQ(extractor.prepareFbankInput(samples.data(), 0)->floatAt(0), 0.0f);

  // Extra weights are left out.
  const auto weights = extractor.prepareWeightsInput(std::vector<float>(600, 1.0f));
  EXPECT_EQ(weights->floatAt(588), 1.0f);
  EXPECT_EQ(extractor.runFbankBatch({}).size(), 0u);
}

TEST_F(OfflineEmbeddingExtractorTest, EnumeratedShapesComeFirst) {
  if (testing::fixtureForm() == testing::FixtureForm::converter) {
    GTEST_SKIP() << "coremltools lowers rfft with a reshape to a fixed shape, which an enumerated frame count cannot take";
  }
  const OfflineEmbeddingExtractor extractor(
      loadFixtureModel(fbankFixture({.constraint = testing::enumeratedShapes({{1, 1, 80000}, {1, 1, 160000}})})),
      embeddingModel(), PLDATransform(pldaModel(), unitPsi()), {});
  // The first listed shape becomes the input shape, although the second matches the window. The
  // sample count does not follow it and stays at 160000.
  EXPECT_EQ(extractor.fbankInputShape(), (std::vector<int64_t>{1, 1, 80000}));
  EXPECT_EQ(extractor.audioSampleCount(), 160000);
}

TEST_F(OfflineEmbeddingExtractorTest, ShapeRulesOfTheDescriptions) {
  using Extractor = OfflineEmbeddingExtractor;
  MLMultiArrayConstraint constraint;
  // The second argument is the fallback. It is returned for a null constraint, for an empty shape
  // and for a shape without a positive dimension; a trailing 0 is passed over, so {1, 300, 0}
  // gives 300.
  EXPECT_EQ(Extractor::resolveElementCount(nullptr, 589), 589);
  EXPECT_EQ(Extractor::resolveElementCount(&constraint, 589), 589);  // no declared shape
  constraint.shape = {1, 400};
  EXPECT_EQ(Extractor::resolveElementCount(&constraint, 589), 400);
  constraint.shape = {1, 300, 0};
  EXPECT_EQ(Extractor::resolveElementCount(&constraint, 589), 300);
  constraint.shape = {0};
  EXPECT_EQ(Extractor::resolveElementCount(&constraint, 589), 589);

  // Dimensions that are not positive take the fallback at the same index: 0 becomes 2 and 5 stays.
  // Index 2 lies beyond the fallback, so -1 takes its last value, 3. With nothing usable in the
  // fallback the result is 1, and an empty shape is replaced by the whole fallback.
  EXPECT_EQ(Extractor::sanitizedShape(std::vector<int64_t>{0, 5, -1}, {2, 3}), (std::vector<int64_t>{2, 5, 3}));
  EXPECT_EQ(Extractor::sanitizedShape(std::vector<int64_t>{0}, {}), (std::vector<int64_t>{1}));
  EXPECT_EQ(Extractor::sanitizedShape(std::vector<int64_t>{}, {0, 7}), (std::vector<int64_t>{1, 7}));

  MLMultiArrayConstraint ranged;
  ranged.shapeConstraint = testing::sizeRanges({{1, 32}, {0, 10}, {160000, 160000}});
  EXPECT_EQ(Extractor::dimensionHint(ranged), 3);
  EXPECT_EQ(Extractor::sanitizedShape(ranged, {1, 1, 160000}), (std::vector<int64_t>{1, 1, 160000}));
  // An enumerated shape takes precedence over the size ranges still set on the constraint, so the
  // hint drops from 3 to 2.
  ranged.shapeConstraint.enumeratedShapes = {{2, 4}};
  EXPECT_EQ(Extractor::dimensionHint(ranged), 2);
  EXPECT_EQ(Extractor::dimensionHint(MLMultiArrayConstraint{}), 0);
  EXPECT_EQ(Extractor::sanitizedShape(MLMultiArrayConstraint{}, {0, 589}), (std::vector<int64_t>{1, 589}));
}

TEST_F(OfflineEmbeddingExtractorTest, MissingFeaturesRefuseTheModels) {
  // A row pairs two models of which one has a single feature renamed, so the message tells exactly
  // which check refused the pair.
  struct Row {
    std::shared_ptr<MLModel> fbank;
    std::shared_ptr<MLModel> embedding;
    const char* message;
  };
  const std::vector<Row> rows = {
      {loadFixtureModel(fbankFixture({.inputName = "samples"})), embeddingModel(),
       "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
      {loadFixtureModel(fbankFixture({.outputName = "features"})), embeddingModel(),
       "FBANK model missing `fbank_features` multiarray output"},
      {fbankModel(), loadFixtureModel(embeddingFixture({.featuresInput = "features"})),
       "Embedding model missing `fbank_features` multiarray input"},
      {fbankModel(), loadFixtureModel(embeddingFixture({.weightsInput = "mask"})),
       "Embedding model missing `weights` multiarray input"},
      {fbankModel(), loadFixtureModel(embeddingFixture({.outputName = "vector"})),
       "Embedding model missing `embedding` multiarray output"},
  };
  for (const auto& row : rows) {
    // The check happens in the constructor; no audio has to be run to get the error.
    const auto error = offlineError(
        [&] { OfflineEmbeddingExtractor(row.fbank, row.embedding, PLDATransform(pldaModel(), unitPsi()), {}); });
    EXPECT_EQ(error.message(), row.message);
    // The sink is not cleared between rows. That is fine because the five messages differ and none
    // contains another.
    EXPECT_TRUE(log.sink().contains(row.message));
  }
}

// Extraction

TEST_F(OfflineEmbeddingExtractorTest, OverlapFramesLeaveMasksThatHaveEnoughCleanFrames) {
  // 10 s / 589 frames and 1 s give a minimum of 59 clean frames. Speaker 0 on [0, 159) keeps
  // 100 clean frames; speaker 1 from 100 has 58 clean frames up to 217 and 59 up to 218.
  const auto extractor = defaultExtractor();
  for (const auto& [end, fallsBack] : std::vector<std::pair<int, bool>>{{217, true}, {218, false}}) {
    // Clears the text of the previous round, so the fallbackMasks count below can come from this
    // extraction alone.
    log.sink().clear();
    const auto results = extractor.extractEmbeddings(audio, segmentation({frames({{0, 159}, {100, end}})}));
    // Speaker 2 has no weight in any frame. It gives no result and is the one counted in
    // emptyMasks.
    ASSERT_EQ(results.size(), 2u) << end;
    const auto* first = find(results, 0, 0);
    const auto* second = find(results, 0, 1);
    ASSERT_TRUE(first && second);
    // Frame 120 belongs to both speakers, so it is removed from speaker 0, whose 100 clean frames
    // are enough.
    EXPECT_EQ(first->frameWeights[120], 0.0f);
    EXPECT_EQ(first->startFrame, 0);
    EXPECT_EQ(first->endFrame, 99);
    // endFrame is inclusive while endTime is the end of that frame: last frame 99 gives 100 frame
    // durations, about 1.7 s.
    EXPECT_DOUBLE_EQ(first->endTime, 100 * kFrameDuration);
    EXPECT_EQ(second->frameWeights[120], fallsBack ? 1.0f : 0.0f) << end;
    // Start and end follow the mask that was really used. With the clean mask speaker 1 begins at
    // 159, where speaker 0 stops; with the fallback it begins at its own first frame, 100.
    EXPECT_EQ(second->startFrame, fallsBack ? 100 : 159);
    EXPECT_EQ(second->endFrame, end - 1);
    EXPECT_EQ(first->embedding256.size(), 256u);
    EXPECT_EQ(first->rho128.size(), 128u);
    EXPECT_TRUE(log.sink().contains(std::string("fallbackMasks=") + (fallsBack ? "1" : "0") + ", emptyMasks=1)"))
        << end;
  }
}

TEST_F(OfflineEmbeddingExtractorTest, MasksThatStillYieldEmbeddings) {
  const auto extractor = defaultExtractor();
  // Speaker 1 speaks only while speaker 0 does: it keeps its full weights.
  auto overlapOnly = extractor.extractEmbeddings(audio, segmentation({frames({{0, 300}, {50, 150}})}));
  ASSERT_NE(find(overlapOnly, 0, 1), nullptr);
  EXPECT_EQ(find(overlapOnly, 0, 1)->frameWeights[60], 1.0f);

  // Weights that never pass the activity threshold give frames 0 and 0; NaN falls back too.
  auto faint = frames({});
  faint[300][0] = 0.0005f;
  faint[10][1] = std::numeric_limits<float>::quiet_NaN();
  const auto results = extractor.extractEmbeddings(audio, segmentation({faint}));
  // A weight of 0.0005 or NaN is enough to keep a mask from counting as empty, so both speakers
  // get an embedding. Speaker 2 is zero everywhere and gets none.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(find(results, 0, 0)->startFrame, 0);
  EXPECT_EQ(find(results, 0, 0)->endFrame, 0);
  EXPECT_NE(find(results, 0, 1), nullptr);

  // Without overlap exclusion a short speaker is still embedded with its weights.
  OfflineDiarizerConfig keep;
  keep.embedding.excludeOverlap = false;
  const auto kept = defaultExtractor(keep).extractEmbeddings(audio, segmentation({frames({{0, 300}, {50, 60}})}));
  // Frame 55 is shared with speaker 1 and still counts for speaker 0, since overlap is no longer
  // removed.
  EXPECT_EQ(find(kept, 0, 0)->frameWeights[55], 1.0f);
  // The one fallback is speaker 1, whose 10 frames are below the minimum of 59.
  EXPECT_TRUE(log.sink().contains("fallbackMasks=1, emptyMasks=1)"));
}

TEST_F(OfflineEmbeddingExtractorTest, ChunksAreResolvedAgainstTheAudio) {
  const auto extractor = defaultExtractor();
  SegmentationOutput output = segmentation({frames({{0, 100}}), frames({{0, 100}}), frames({{0, 100}})});
  output.chunkOffsets = {std::numeric_limits<double>::infinity(), 0.5, 12.0};  // chunk 2 lies past the end
  output.speakerWeights.push_back({});                                       // a chunk without frames
  output.numChunks = 4;
  output.frameDuration = 0;
  // A row with fewer speakers than the first reads the missing ones as 0.
  output.speakerWeights[1][3] = {1.0f};
  // Frame 4 is the only frame of speakers 1 and 2, and they share it with speaker 0. Their clean
  // masks are therefore empty and they fall back to their full weights, which gives start and end
  // frame 4.
  output.speakerWeights[1][4] = {1.0f, 0.5f, 0.5f};

  // The timing line goes to stderr and not to the log sink, so the capture has to begin before the
  // extraction and end before the text is searched.
  testing::StderrCapture capture;
  const auto results = extractor.extractEmbeddings(audio, output);
  const auto text = capture.finish();
  // Chunk 0 gives one embedding and chunk 1 gives three. Chunk 2, past the end of the audio, and
  // chunk 3, without frames, add nothing and raise no error.
  ASSERT_EQ(results.size(), 4u);
  // Non-finite offsets fall back to the window duration times the index; a zero frame duration
  // to the window duration over the frames.
  EXPECT_DOUBLE_EQ(find(results, 0, 0)->startTime, 0.0);
  EXPECT_DOUBLE_EQ(find(results, 0, 0)->endTime, 100 * 10.0 / 589);
  const auto* second = find(results, 1, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->startFrame, 4);
  EXPECT_EQ(second->endFrame, 4);
  // The chunk offset is added to the frame time: 0.5 s plus four frames of 10/589 s, about 0.568
  // s.
  EXPECT_DOUBLE_EQ(second->startTime, 0.5 + 4 * 10.0 / 589);
  EXPECT_NE(text.find("[Profiling] Embedding timings: fbankTotal="), std::string::npos) << text;
  EXPECT_NE(text.find("batches(fbank=1, plda=1)"), std::string::npos) << text;
}

TEST_F(OfflineEmbeddingExtractorTest, FramesOfAnotherGridAreResampled) {
  const auto results =
      defaultExtractor().extractEmbeddings(audio, segmentation({frames({{10, 90}}, 100)}, 10.0 / 100));
  ASSERT_EQ(results.size(), 1u);
  // The model takes 589 weights, but the result reports weights and frame indices on the caller's
  // grid of 100 frames.
  EXPECT_EQ(results[0].frameWeights.size(), 100u);
  EXPECT_EQ(results[0].startFrame, 10);
}

TEST_F(OfflineEmbeddingExtractorTest, PldaBatchesSpanChunksInMaskOrder) {
  // With carryBatchSize the first rho value tells how many masks were in the PLDA batch, which
  // makes the batch limits visible in the results.
  const auto extractor = defaultExtractor({}, loadFixtureModel(pldaFixture({.carryBatchSize = true})));
  auto output = segmentation(std::vector<Frames>(11, frames({{0, 100}, {150, 250}, {300, 400}})));
  // With the helper's 2 s steps the last of the 11 chunks would start at 20 s, past the end of the
  // audio, and be lost. All of them read from 0 instead.
  output.chunkOffsets.assign(11, 0.0);
  const auto results = extractor.extractEmbeddings(audio, output);
  ASSERT_EQ(results.size(), 33u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].chunkIndex, static_cast<int64_t>(i / 3));
    EXPECT_EQ(results[i].speakerIndex, static_cast<int64_t>(i % 3));
    // 11 chunks of 3 speakers are 33 masks, split into 32 and 1. Chunk 10 is cut by this: its
    // speakers 0 and 1 are in the first batch and speaker 2 is alone in the second.
    EXPECT_EQ(results[i].rho128[0], i < 32 ? 32.0 : 1.0) << i;
  }
}

TEST_F(OfflineEmbeddingExtractorTest, NoChunksGiveNothing) {
  testing::StderrCapture capture;
  EXPECT_TRUE(defaultExtractor().extractEmbeddings(audio, segmentation({})).empty());
  // With no chunks the call returns before any timing line is printed; the reason is found in the
  // log.
  EXPECT_EQ(capture.finish().find("[Profiling] Embedding"), std::string::npos);
  EXPECT_TRUE(log.sink().contains("Embedding extractor produced no valid speaker masks"));
}

TEST_F(OfflineEmbeddingExtractorTest, TheStreamEndsTheCall) {
  const auto extractor = defaultExtractor();
  const ArrayAudioSampleSource source(audio);
  auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
  continuation.yield(SegmentationChunk{0, 0.0, kFrameDuration, {}, frames({{0, 100}})});
  // The stream delivers its buffered chunk first and then this error. The call rethrows it with
  // its type and text, and the embeddings of the first chunk are not returned.
  continuation.finish(std::make_exception_ptr(std::runtime_error("segmentation broke")));
  try {
    extractor.extractEmbeddings(source, stream);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "segmentation broke");
  }

  // A stop between chunks ends the call at the next one.
  auto [next, producer] = AsyncStream<SegmentationChunk>::makeStream();
  std::stop_source stop;
  // The stop is requested before the call, so the first chunk taken from the stream already ends
  // it. This is why the producer need not finish the stream here.
  stop.request_stop();
  producer.yield(SegmentationChunk{0, 0.0, kFrameDuration, {}, frames({{0, 100}})});
  EXPECT_THROW(extractor.extractEmbeddings(source, next, stop.get_token()), CancellationError);
}

TEST_F(OfflineEmbeddingExtractorTest, APausingProducerGivesTheArrayFormsResult) {
  const auto voices = concatenated({tone(300, 1, 6), tone(1800, 2, 6)});
  OfflineSegmentationProcessor processor;
  const ArrayAudioSampleSource source(voices);
  const auto output = processor.process(source, *segmentationModel(), {});
  const auto extractor = defaultExtractor();
  const auto expected = extractor.extractEmbeddings(voices, output);

  auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
  // The init capture gives the thread its own copy of the continuation. The output is captured by
  // reference and has to stay alive until the join below.
  std::thread producer([&, continuation = continuation] {
    for (int64_t i = 0; i < output.numChunks; ++i) {
      // The pause lets the consumer run out of chunks and wait, so work is divided differently in
      // time than in the array form.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto index = static_cast<std::size_t>(i);
      continuation.yield(SegmentationChunk{i, output.chunkOffsets[index], output.frameDuration,
                                           output.logProbs[index], output.speakerWeights[index]});
    }
    // Marks the end of the chunks; without it the extraction would go on waiting for another one.
    continuation.finish();
  });
  const auto streamed = extractor.extractEmbeddings(source, stream);
  producer.join();
  ASSERT_EQ(streamed.size(), expected.size());
  for (std::size_t i = 0; i < streamed.size(); ++i) {
    EXPECT_EQ(streamed[i].chunkIndex, expected[i].chunkIndex);
    EXPECT_EQ(streamed[i].speakerIndex, expected[i].speakerIndex);
    // Compared for exact equality: the pace at which chunks arrive must not change a single value.
    EXPECT_EQ(streamed[i].embedding256, expected[i].embedding256);
    EXPECT_EQ(streamed[i].rho128, expected[i].rho128);
  }
}

TEST_F(OfflineEmbeddingExtractorTest, TwoVoicesEmbedInTwoDirections) {
  // Voice A (300 Hz) is local speaker 0, voice B (1800 Hz) local speaker 1.
  const auto voices = concatenated({tone(300, 1, 6), tone(1800, 2, 6)});
  OfflineSegmentationProcessor processor;
  const ArrayAudioSampleSource source(voices);
  const auto results = defaultExtractor().extractEmbeddings(voices, processor.process(source, *segmentationModel(), {}));
  const auto* a0 = find(results, 0, 0);
  const auto* a2 = find(results, 2, 0);
  const auto* b0 = find(results, 0, 1);
  const auto* b3 = find(results, 3, 1);
  ASSERT_TRUE(a0 && a2 && b0 && b3);
  // The same voice in two different chunks has to give nearly the same direction, while two voices
  // have to stay clearly apart, both before and after the PLDA transform.
  EXPECT_GT(cosine(a0->embedding256, a2->embedding256), 0.99);
  EXPECT_GT(cosine(b0->embedding256, b3->embedding256), 0.99);
  EXPECT_LT(cosine(a0->embedding256, b0->embedding256), 0.3);
  EXPECT_LT(cosine(a0->rho128, b3->rho128), 0.3);
}

TEST_F(OfflineEmbeddingExtractorTest, OtherEmbeddingElementTypesAreConverted) {
  if (testing::fixturesAreMLPrograms()) GTEST_SKIP() << "ML programs give no float64 outputs";
  const OfflineEmbeddingExtractor extractor(
      fbankModel(), loadFixtureModel(embeddingFixture({.outputType = MLMultiArrayDataType::float64})),
      PLDATransform(pldaModel(), unitPsi()), {});
  const auto expected = defaultExtractor().extractEmbeddings(audio, segmentation({frames({{0, 200}})}));
  const auto converted = extractor.extractEmbeddings(audio, segmentation({frames({{0, 200}})}));
  ASSERT_EQ(converted.size(), 1u);
  ASSERT_EQ(converted[0].embedding256.size(), 256u);
  // Converting from float64 may round, so the values are compared with a small tolerance and not
  // bit for bit.
  for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(converted[0].embedding256[i], expected[0].embedding256[i], 1e-6);
}

}  // namespace
}  // namespace sonmark
