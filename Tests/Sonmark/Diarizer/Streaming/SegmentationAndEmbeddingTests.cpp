/*
 * Exercises the two model stages separately: SegmentationProcessor turns audio into per-frame
 * activity of three speakers, and EmbeddingExtractor turns audio plus masks into one 256-value
 * vector per mask. The shared fixtures supply models with predictable answers, while oneOutput()
 * builds models whose output name, shape and type the test picks. Models pass through
 * loadFixture(), which writes a bundle to disk and loads it, before a stage uses them.
 * processingFailure() runs a call that has to fail and returns its message for comparison.
 */
#include <gtest/gtest.h>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Diarizer/Streaming/EmbeddingExtractor.h"
#include "Sonmark/Diarizer/Streaming/SegmentationProcessor.h"
#include "Support/Fixtures/Diarizer/DiarizerFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using testing::TemporaryDirectory;
namespace fixtures = testing::diarizer;

std::shared_ptr<MLModel> loadFixture(const TemporaryDirectory& folder, const testing::FixtureModel& model) {
  return MLModel::load(testing::writeModelBundle(folder.path(), model));
}

// Returns the message of the expected error. If body doesn't throw, the failure is recorded and an
// empty string comes back, so a caller's text check fails as well without ending the test.
// Exceptions other than DiarizerError pass through.
std::string processingFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
    return error.what();
  }
  ADD_FAILURE() << "no processingFailed";
  return {};
}

// A one-output model answering `name` of the given type and shape with ones.
testing::FixtureModel oneOutput(const std::string& bundle, const std::vector<std::pair<std::string, std::vector<int64_t>>>& inputs,
                                const std::string& name, std::vector<int64_t> shape, MLMultiArrayDataType type) {
  // The model is a short script that ignores its inputs; shape {1, 589, 7} becomes "torch.ones([1,
  // 589, 7])". The requested type appears only in the description, not in the script.
  testing::FixtureModel model;
  model.name = bundle;
  std::string dims;
  for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
  model.source = "\ndef forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n    return {\"" + name +
                 "\": torch.ones([" + dims + "])}\n";
  for (const auto& [input, inputShape] : inputs) {
    model.description.inputs.push_back(testing::arrayFeature(input, MLMultiArrayDataType::float32, inputShape));
  }
  // shape is moved from here, so the dims text has to be built before this point.
  model.description.outputs = {testing::arrayFeature(name, type, std::move(shape))};
  return model;
}

std::size_t activeFrames(const BinarizedSegments& segments, std::size_t speaker) {
  std::size_t count = 0;
  // Looks at the first chunk only, which must exist; getSegments returns one chunk per call in
  // these tests.
  for (const auto& frame : segments.front()) count += frame[speaker] > 0 ? 1 : 0;
  return count;
}

TEST(SegmentationProcessorTests, ChunksArePaddedOrCutToTheModelInput) {
  TemporaryDirectory folder;
  const auto model = loadFixture(folder, fixtures::segmentationFixture());
  SegmentationProcessor processor;

  // 100 000 samples of voice A, then zeros: frames 0 … 369 hold A.
  const std::vector<float> shortChunk(100000, fixtures::kVoiceA);
  const auto result = processor.getSegments(shortChunk, *model, 160000);
  ASSERT_EQ(result.segments.size(), 1u);
  ASSERT_EQ(result.segments.front().size(), 589u);
  EXPECT_EQ(activeFrames(result.segments, 0), 370u);
  // Frames 369 and 370 pin the border: 370 frames of 270 samples take 99900 samples, and the 100
  // left over aren't enough to make the next frame active.
  EXPECT_EQ(result.segments.front()[369], (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(result.segments.front()[370], (std::vector<float>{0, 0, 0}));
  ASSERT_NE(result.featureProvider, nullptr);

  // Past chunkSize nothing reaches the model.
  std::vector<float> longChunk(170000, fixtures::kVoiceA);
  // If the tail were read, or the window taken from the end, voice B would replace A in some
  // frames and the count would fall below 589.
  std::fill(longChunk.begin() + 160000, longChunk.end(), fixtures::kVoiceB);
  EXPECT_EQ(activeFrames(processor.getSegments(longChunk, *model, 160000).segments, 0), 589u);

  std::vector<float> both(160000, fixtures::kBothVoices);
  const auto overlapped = processor.getSegments(both, *model, 160000).segments;
  EXPECT_EQ(overlapped.front()[0], (std::vector<float>{1, 1, 0}));
}

TEST(SegmentationProcessorTests, PowersetDecoding) {
  // Seven class scores per frame; the highest wins and stands for a set of speakers, written as
  // three 0/1 flags. In the fourth row the best score is 0 and the others are negative, so a
  // search that starts from 0 instead of from the first score would miss class 5.
  const std::vector<std::vector<std::vector<float>>> scores = {{
      {0, 0, 0, 0, 0, 9, 0},     // class 5 -> {0, 2}
      {9, 0, 0, 0, 0, 0, 0},     // class 0 -> nobody
      {0, 0, 3, 0, 3, 0, 0},     // tie of 2 and 4 -> the lower, {1}
      {-5, -4, -3, -2, -1, 0, -7},  // log-probabilities: class 5
      {},                        // an empty row counts as class 0
  }};
  const auto decoded = SegmentationProcessor::powersetConversion(scores);
  EXPECT_EQ(decoded.front(), (std::vector<std::vector<float>>{{1, 0, 1}, {0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {0, 0, 0}}));
}

TEST(SegmentationProcessorTests, UnusableOutputsAreRejected) {
  TemporaryDirectory folder;
  SegmentationProcessor processor;
  // Far shorter than the model input, so it is padded to 160000 samples; what is rejected here is
  // the model's output, not the audio.
  const std::vector<float> audio(1000, 0.1f);
  const std::vector<std::pair<std::string, std::vector<int64_t>>> input = {{"audio", {1, 1, 160000}}};

  const auto named = loadFixture(folder, oneOutput("named", input, "scores", {1, 589, 7}, MLMultiArrayDataType::float32));
  EXPECT_EQ(processingFailure([&] { processor.getSegments(audio, *named, 160000); }),
            "Processing failed: Missing segments output from segmentation model");

  // One class too many. The message has to quote the actual shape, which points a maintainer to
  // the model.
  const auto wide = loadFixture(folder, oneOutput("wide", input, "segments", {1, 589, 8}, MLMultiArrayDataType::float32));
  EXPECT_NE(processingFailure([&] { processor.getSegments(audio, *wide, 160000); }).find("[1, 589, 8]"),
            std::string::npos);
  // The frame and class counts fit, but the leading chunk dimension is absent.
  const auto flat = loadFixture(folder, oneOutput("flat", input, "segments", {589, 7}, MLMultiArrayDataType::float32));
  EXPECT_NE(processingFailure([&] { processor.getSegments(audio, *flat, 160000); }).find("\"segments\""),
            std::string::npos);

  // Half-precision scores are converted: all ones tie, so class 0 wins everywhere.
  const auto half = loadFixture(folder, oneOutput("half", input, "segments", {1, 589, 7}, MLMultiArrayDataType::float16));
  const auto decoded = processor.getSegments(audio, *half, 160000).segments;
  ASSERT_EQ(decoded.front().size(), 589u);
  EXPECT_EQ(decoded.front()[10], (std::vector<float>{0, 0, 0}));

  EXPECT_THROW(processor.getSegments(audio, *named, -1), DiarizerError);
}

class EmbeddingExtractorTest : public ::testing::Test {
 protected:
  TemporaryDirectory folder;
  // Must stay below folder: members are initialised in order of declaration, and loadFixture
  // writes into that folder. This model returns samples of its own input: values 0 to 127 are
  // every 1250th audio sample, values 128 to 255 every 4th mask frame.
  EmbeddingExtractor echo{loadFixture(folder, fixtures::embeddingFixture({.echoEmbedding = true}))};
};

TEST_F(EmbeddingExtractorTest, ShortAudioAndMasksAreRepeated) {
  // One vector is returned per mask, so no masks give an empty result.
  EXPECT_TRUE(echo.getEmbeddings(std::vector<float>(100, 1.0f), {}, 10).empty());

  // 40 000 samples counting up: the row holds them four times; validFrames is 147.
  std::vector<float> audio(40000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
  // 40000 of 160000 samples cover 589 / 4 = 147.25 frames, taken as 147. Counting from 1 keeps the
  // first mask value apart from zero fill.
  std::vector<float> mask(589);
  for (std::size_t f = 0; f < mask.size(); ++f) mask[f] = static_cast<float>(f + 1);
  const auto embeddings = echo.getEmbeddings(audio, {mask}, 10);
  ASSERT_EQ(embeddings.size(), 1u);
  ASSERT_EQ(embeddings[0].size(), 256u);
  for (std::size_t i = 0; i < 128; ++i) {
    // For i = 40 the audio position is 50000, which wraps to sample 10000. The mask frame is 160,
    // which wraps to 13 and holds 14.
    EXPECT_EQ(embeddings[0][i], static_cast<float>((1250 * i) % 40000)) << i;
    const std::size_t frame = std::min<std::size_t>(4 * i, 588);
    EXPECT_EQ(embeddings[0][128 + i], static_cast<float>(frame % 147 + 1)) << i;
  }

  // A full 10 s: no repetition, every frame valid.
  std::vector<float> full(160000);
  // The values repeat every 1000 samples by design of the signal; the mask half shows that nothing
  // is wrapped, since frame 508 at i = 127 holds 509 and not 68.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<float>(i % 1000);
  const auto whole = echo.getEmbeddings(full, {mask}, 10);
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(whole[0][i], static_cast<float>((1250 * i) % 1000));
    EXPECT_EQ(whole[0][128 + i], static_cast<float>(std::min<std::size_t>(4 * i, 588) + 1));
  }

  // Masks longer than the first are cut to its length; shorter ones are zero-filled.
  std::vector<float> longer(700, 2.0f);
  // Three masks share one call and the same audio. The last echoed value, i = 127, comes from
  // frame 508, which lies inside the 589 frames kept from the longer mask.
  const auto cut = echo.getEmbeddings(full, {mask, longer, std::vector<float>(100, 1.0f)}, 10);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[1][128 + 127], 2.0f);
  EXPECT_EQ(cut[2][128 + 24], 1.0f);  // frame 96
  EXPECT_EQ(cut[2][128 + 25], 0.0f);  // frame 100
}

TEST_F(EmbeddingExtractorTest, QuietMasksGiveZeros) {
  const std::vector<float> audio(160000, fixtures::kVoiceA);
  std::vector<float> three(589, 0.0f), twelve(589, 0.0f), none(589, 0.0f);
  std::fill(three.begin(), three.begin() + 3, 1.0f);
  std::fill(twelve.begin(), twelve.begin() + 12, 1.0f);
  // With a threshold of 10, 3 active frames are too few and 12 are enough. Skipped masks still get
  // a zero vector, so the results keep the order of the masks and an index means the same track in
  // both lists.
  const auto embeddings = echo.getEmbeddings(audio, {three, twelve, none}, 10);
  ASSERT_EQ(embeddings.size(), 3u);
  EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
  EXPECT_NE(embeddings[1], std::vector<float>(256, 0.0f));
  EXPECT_EQ(embeddings[2], std::vector<float>(256, 0.0f));
  // Threshold 0: an all-zero mask still runs the model.
  const auto zero = echo.getEmbeddings(audio, {none}, 0);
  // Value 0 is an audio sample, which proves that the model ran; value 200 is mask frame 288,
  // which is zero as given.
  EXPECT_EQ(zero[0][0], fixtures::kVoiceA);
  EXPECT_EQ(zero[0][200], 0.0f);
}

TEST_F(EmbeddingExtractorTest, OutputsAreCheckedAndConverted) {
  const std::vector<std::pair<std::string, std::vector<int64_t>>> inputs = {{"waveform", {3, 160000}},
                                                                            {"mask", {3, 589}}};
  // 589 active frames are well above the threshold of 10 used below, so the model does run, even
  // with empty audio.
  const std::vector<float> mask(589, 1.0f);
  // 3 x 85 is 255 values, one short of a single embedding of 256.
  EmbeddingExtractor shortOutput(loadFixture(folder, oneOutput("short", inputs, "embedding", {3, 85}, MLMultiArrayDataType::float32)));
  EXPECT_NE(processingFailure([&] { shortOutput.getEmbeddings({}, {mask}, 10); }).find("[3, 85]"), std::string::npos);

  // The stage returns float vectors whatever the declared output type, so half-precision ones have
  // to arrive as plain 1.0f.
  EmbeddingExtractor half(loadFixture(folder, oneOutput("half", inputs, "embedding", {3, 256}, MLMultiArrayDataType::float16)));
  EXPECT_EQ(half.getEmbeddings({}, {mask}, 10)[0], std::vector<float>(256, 1.0f));
  // ML programs give no float64 outputs.
  if (!testing::fixturesAreMLPrograms()) {
    EmbeddingExtractor wide(loadFixture(folder, oneOutput("wide", inputs, "embedding", {3, 256}, MLMultiArrayDataType::float64)));
    EXPECT_EQ(wide.getEmbeddings({}, {mask}, 10)[0], std::vector<float>(256, 1.0f));
  }

  EmbeddingExtractor missing(loadFixture(folder, oneOutput("missing", inputs, "vector", {3, 256}, MLMultiArrayDataType::float32)));
  // Unlike segmentation, which throws when its output is missing, the extractor answers with a
  // zero vector. validateEmbedding in the manager rejects such a vector.
  EXPECT_EQ(missing.getEmbeddings({}, {mask}, 10)[0], std::vector<float>(256, 0.0f));
}

}  // namespace
}  // namespace sonmark
