/*
 * Checks how AsrManager turns reference audio into a pronunciation embedding and then finds that
 * word in a later chunk. Audio is written as known tokens on fixed frames, and a one-hot encoder
 * fixture makes the expected frames and scores computable by hand. A chunk goes through prepare(),
 * which leaves its encoder output in the manager's store; analysis and feature reads leave it
 * there, so the test discards it. Direct embedding calls have to leave both stores empty, on
 * success and on error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/ChunkProcessor.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;
namespace fs = std::filesystem;

namespace {

// Token ids in these tests reach 15, so a width of 16 gives each id a position of its own in a
// one-hot frame.
constexpr int64_t kHidden = 16;

std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// A "word": tokens whose one-hot frames differ from other words' frames.
void speakWord(std::vector<float>& samples, int64_t firstFrame, const std::vector<int64_t>& tokens) {
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    parakeet::writeFrame(samples, firstFrame + static_cast<int64_t>(k), {tokens[k], 1, 0.9f});
  }
}

// The leading :: picks GoogleTest's namespace, because plain "testing" could also mean
// sonmark::testing here. The model folder is shared by the suite, while each test gets a manager
// of its own and so starts with empty stores.
class AsrManagerPronunciationTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TemporaryDirectory();
    parakeet::SetOptions options;
    options.version = AsrModelVersion::tarnParakeetPro;
    parakeet::writeModelSet(folder_->path(), options);
    // Takes the regular encoder out first, so that none of its files remain when the one-hot one
    // is written.
    fs::remove_all(folder_->path() / "Encoder.mlmodelc");
    parakeet::writeBundle(folder_->path(), parakeet::oneHotEncoderFixture(kHidden));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    ASRConfig config;
    // Has to equal the width the encoder fixture was built with.
    config.encoderHiddenSize = kHidden;
    manager_ = std::make_unique<AsrManager>(config);
    manager_->initialize(AsrModels::loadLocalOnly(folder_->path(), AsrModelVersion::tarnParakeetPro));
  }

  // Preprocessor and encoder outputs of a chunk, stored in the manager.
  PreparedParakeetEncoderHandle prepare(const std::vector<float>& samples) {
    // Works on a copy: the window is filled up with zeros to 240000 samples, while the unpadded
    // count is passed on as the valid length.
    std::vector<float> padded(samples);
    padded.resize(240000, 0.0f);
    const auto preprocessed = manager_->preparePreprocessorOutput(padded, static_cast<int64_t>(samples.size()));
    return manager_->prepareParakeetEncoderOutput(preprocessed, false);
  }

  void expectStoresEmpty() {
    EXPECT_EQ(manager_->preparedPreprocessorOutputCount(), 0u);
    EXPECT_EQ(manager_->preparedEncoderOutputCount(), 0u);
  }

  static TemporaryDirectory* folder_;
  std::unique_ptr<AsrManager> manager_;
};

TemporaryDirectory* AsrManagerPronunciationTests::folder_ = nullptr;

// Ids 1-13 here against 14 and 15 below: the two words share no one-hot position.
const std::vector<int64_t> kWord = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const std::vector<int64_t> kOtherWord = {14, 15, 14, 15, 14, 15, 14, 15};

TEST_F(AsrManagerPronunciationTests, ReferenceEmbeddingOfTheFocalFrames) {
  std::vector<float> reference(48000, 0.0f);
  // With 1280 samples per frame, 16000 is frame 12.5 and 32000 is frame 25, so the focal range
  // covers frames 12 to 24, exactly the 13 tokens of kWord.
  speakWord(reference, 12, kWord);
  const auto embedding = manager_->pronunciationEmbedding(reference, 16000, 32000);
  EXPECT_EQ(embedding.sourceFrameCount, 13);
  ASSERT_EQ(embedding.values.size(), static_cast<std::size_t>(kHidden));
  expectStoresEmpty();

  const std::string invalid = "ASR processing failed: Invalid original pronunciation audio or focal range";
  std::vector<float> withNaN(100, 0.0f);
  // Sample 50 lies outside the focal range 0-10 used with it below, so the whole audio has to be
  // checked, not just the range.
  withNaN[50] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(errorText([&] { manager_->pronunciationEmbedding({}, 0, 1); }), invalid);
  EXPECT_EQ(errorText([&] { manager_->pronunciationEmbedding(std::vector<float>(240001), 0, 1); }), invalid);
  EXPECT_EQ(errorText([&] { manager_->pronunciationEmbedding(withNaN, 0, 10); }), invalid);
  EXPECT_EQ(errorText([&] { manager_->pronunciationEmbedding(reference, 100, 100); }), invalid);
  EXPECT_EQ(errorText([&] { manager_->pronunciationEmbedding(reference, 0, 48001); }), invalid);
  // Silence pools to nothing usable; the stores are empty afterwards.
  EXPECT_EQ(errorText([&] { manager_->pronunciationEmbedding(std::vector<float>(48000, 0.0f), 16000, 32000); }),
            "ASR processing failed: Original pronunciation has no usable focal embedding");
  expectStoresEmpty();

  // A stop requested before the call must leave nothing in the stores either.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(manager_->pronunciationEmbedding(reference, 16000, 32000, stop.get_token()), CancellationError);
  expectStoresEmpty();

  AsrManager uninitialized;
  EXPECT_EQ(errorText([&] { uninitialized.pronunciationEmbedding(reference, 16000, 32000); }),
            "AsrManager not initialized. Call initialize() first.");
}

TEST_F(AsrManagerPronunciationTests, ChunkAnalysisFindsTheSpokenWordAtItsStreamFrames) {
  std::vector<float> reference(48000, 0.0f);
  speakWord(reference, 12, kWord);
  const auto prototype = manager_->pronunciationEmbedding(reference, 16000, 32000);

  // A chunk with one frame of context in front, starting at stream sample 12800 (frame 10).
  ParakeetChunkWork work;
  work.samples.assign(1280 + 64000, 0.0f);
  // Other speech all around, so only the word's own window scores 1.
  speakWord(work.samples, 1, std::vector<int64_t>(50, 15));
  speakWord(work.samples, 1 + 20, kWord);
  work.contextSamples = 1280;
  work.chunkStart = 12800;
  const auto handle = prepare(work.samples);
  const auto analysis = manager_->pronunciationAnalysis(handle, work, {prototype}, 0.7f);
  ASSERT_TRUE(analysis.features);
  EXPECT_EQ(analysis.features->globalFrameOffset, 10);
  EXPECT_EQ(analysis.features->frameCount, 50);
  ASSERT_FALSE(analysis.matches.empty());
  EXPECT_EQ(analysis.matches[0].prototypeIndex, 0);
  EXPECT_NEAR(analysis.matches[0].score, 1.0f, 1e-5f);
  // Chunk frame 21, less one context frame, plus stream frame 10 gives 30; the end, 43, is
  // exclusive.
  EXPECT_EQ(analysis.matches[0].frameRange, (FrameRange{10 + 20, 10 + 33}));
  // The output stays stored for the decoder.
  EXPECT_EQ(manager_->preparedEncoderOutputCount(), 1u);
  // Without prototypes there are no matches and no features. The repeated calls also show that
  // analysis doesn't use up the handle.
  EXPECT_TRUE(manager_->pronunciationAnalysis(handle, work, {}, 0.7f).matches.empty());
  EXPECT_FALSE(manager_->pronunciationAnalysis(handle, work, {}, 0.7f).features);
  manager_->discardParakeetEncoderOutput(handle);

  // Keeps the context and chunk start of the first chunk, so only the audio differs.
  ParakeetChunkWork other = work;
  std::fill(other.samples.begin(), other.samples.end(), 0.0f);
  speakWord(other.samples, 21, kOtherWord);
  const auto otherHandle = prepare(other.samples);
  EXPECT_TRUE(manager_->pronunciationAnalysis(otherHandle, other, {prototype}, 0.7f).matches.empty());
  manager_->discardParakeetEncoderOutput(otherHandle);
  EXPECT_EQ(errorText([&] { manager_->pronunciationAnalysis(otherHandle, other, {prototype}, 0.7f); }),
            "ASR processing failed: Prepared pronunciation output is unavailable");
}

TEST_F(AsrManagerPronunciationTests, ChunkAnchorAndCapture) {
  // 17280 samples with 1280 of context: 13 frames from encoder frame 1.
  std::vector<float> samples(17280, 0.0f);
  speakWord(samples, 1, kWord);
  const auto handle = prepare(samples);
  // The 16000 samples after the context are 12.5 frames, counted as 13. The numbers passed are
  // frame count, first encoder frame and stream frame.
  const auto features = manager_->pronunciationFeatures(handle, 13, 1, 10);
  ASSERT_TRUE(features);
  EXPECT_EQ(features->frameCount, 13);
  EXPECT_EQ(features->globalFrameOffset, 10);
  EXPECT_EQ(features->frame(0)[1], 1.0f);  // token 1 spoken at encoder frame 1
  EXPECT_FALSE(manager_->pronunciationFeatures(handle, 0, 1, 0));
  manager_->discardParakeetEncoderOutput(handle);

  // Switching customization on captures nothing by itself; no transcription has run yet.
  manager_->setPronunciationCustomizationEnabled(true);
  EXPECT_FALSE(manager_->consumePronunciationEncoderFeatures());
}

}  // namespace
