/*
 * Runs the keyword spotter on generated model bundles, from audio samples to log-probabilities to
 * detected terms. Audio longer than one window is cut into overlapping windows whose rows are
 * joined, so much of the checking is frame arithmetic. Other tests call makeLogProbs directly on
 * hand-built arrays to fix the accepted layouts, number types and error texts. The bundle variants
 * then send the same audio through differently shaped models and expect matching results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"
#include "Sonmark/Vocabulary/CtcKeywordSpotter.h"
#include "Support/Fixtures/ASR/CtcFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace ctc = testing::ctc;

// The models are loaded once for the suite and shared by its tests through static pointers, so a
// test must not change them.
class CtcKeywordSpotterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TemporaryDirectory();
    // The bundle has to be on disk before loadDirect reads it.
    ctc::writeRepository(folder_->path());
    models_ = new CtcModels(CtcModels::loadDirect(folder_->path(), CtcModelVariant::ctc110m));
  }
  static void TearDownTestSuite() {
    // The models go before the folder, so the files they were loaded from outlast them.
    delete models_;
    delete folder_;
  }
  static CtcKeywordSpotter spotter() { return CtcKeywordSpotter(*models_, ctc::kBlankId); }

  static std::size_t argmax(std::span<const float> row) {
    // On a tie this gives the first index, and an empty row gives 0.
    return static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
  }

  static testing::TemporaryDirectory* folder_;
  static CtcModels* models_;
};

testing::TemporaryDirectory* CtcKeywordSpotterTest::folder_ = nullptr;
CtcModels* CtcKeywordSpotterTest::models_ = nullptr;

TEST_F(CtcKeywordSpotterTest, WindowsTrimmingAndJoining) {
  // Empty audio gives no rows and a frame duration of 0 instead of an error.
  const auto none = spotter().computeLogProbabilities({});
  EXPECT_TRUE(none.logProbs.empty());
  EXPECT_EQ(none.frameDuration, 0.0);

  const std::vector<float> second(16000, 0.0f);
  const auto short1 = spotter().computeLogProbabilities(second);
  EXPECT_EQ(short1.totalFrames, 13);  // ceil(16000 × 188 / 240000)
  // For a single short window the duration is the audio length divided by the rows kept: 1 second
  // over 13 frames, about 0.077 seconds each.
  EXPECT_DOUBLE_EQ(short1.frameDuration, (16000.0 / 13.0) / 16000.0);
  EXPECT_EQ(short1.logProbs.columns(), 55u);
  for (std::size_t t = 0; t < short1.logProbs.rows(); ++t) {
    const auto row = short1.logProbs.row(t);
    // The exponentials of each row must sum to 1, which shows that the values are normalised
    // log-probabilities and not raw logits.
    const float total = std::accumulate(row.begin(), row.end(), 0.0f, [](float sum, float x) { return sum + std::exp(x); });
    EXPECT_NEAR(total, 1.0f, 1e-5f);
    EXPECT_EQ(argmax(row), static_cast<std::size_t>(ctc::kBlankId));
  }

  // Exactly 240000 samples fill one window, so no second window is started.
  const auto full = spotter().computeLogProbabilities(std::vector<float>(240000, 0.0f));
  EXPECT_EQ(full.totalFrames, 188);
  EXPECT_DOUBLE_EQ(full.frameDuration, 15.0 / 188.0);

  // Two windows, [0, 240000) and [208000, 240001): 188 rows and 26 rows sharing 25.
  const auto joined = spotter().computeLogProbabilities(std::vector<float>(240001, 0.0f));
  // The second window holds 32001 samples, and 32001 × 188 / 240000 rounds up to 26 rows. The
  // 32000 shared samples account for 25 of them, so the total is 189.
  EXPECT_EQ(joined.totalFrames, 188 + 26 - 25);
  // With several windows the duration is that of a full window, 15 / 188 seconds, and not the
  // audio length over the joined row count.
  EXPECT_DOUBLE_EQ(joined.frameDuration, 15.0 / 188.0);
}

TEST_F(CtcKeywordSpotterTest, SpokenTokensAreTheTopEntriesAndTermsAreSpotted) {
  std::vector<std::int64_t> frames(20, -1);
  const auto ids = ctc::tokenIds("zephyr");
  // The term starts at frame 5 with one token per frame, and the remaining entries stay at -1,
  // which stands for no spoken token.
  std::copy(ids.begin(), ids.end(), frames.begin() + 5);
  const auto audio = ctc::speakTokens(frames);
  const auto result = spotter().computeLogProbabilities(audio);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(argmax(result.logProbs.row(5 + k)), static_cast<std::size_t>(ids[k]));
  }

  CustomVocabularyContext vocabulary;
  vocabulary.terms.emplace_back("Zephyr", std::nullopt, std::nullopt, std::nullopt, ids);
  // None of the next three terms may be detected: "wind" is not in the audio, "ab" is shorter than
  // the default minimum term length of 3, and "NoIds" carries no token ids to search for.
  vocabulary.terms.emplace_back("Wind", std::nullopt, std::nullopt, std::nullopt, ctc::tokenIds("wind"));
  vocabulary.terms.emplace_back("ab", std::nullopt, std::nullopt, std::nullopt, ctc::tokenIds("ab"));
  vocabulary.terms.emplace_back("NoIds");
  const auto spotted = spotter().spotKeywordsWithLogProbs(audio, vocabulary, -5.0f);
  ASSERT_EQ(spotted.detections.size(), 1u);
  const auto& detection = spotted.detections[0];
  EXPECT_EQ(detection.term.text, "Zephyr");
  EXPECT_GT(detection.score, -0.1f);
  // The six tokens occupy frames 5 to 10. A detection covers only the frame of the last token,
  // hence 10 to 11 and not 5 to 11.
  EXPECT_EQ(detection.startFrame, 10);
  EXPECT_EQ(detection.endFrame, 11);
  EXPECT_DOUBLE_EQ(detection.startTime, 10 * spotted.frameDuration);
  EXPECT_EQ(detection.totalFrames, spotted.totalFrames);
}

}  // namespace
}  // namespace sonmark

namespace sonmark {
namespace {

// Returns the error text, or an empty string when nothing is thrown, so a call that wrongly
// succeeds fails the comparison with the expected message.
std::string makeLogProbsFailure(const std::shared_ptr<MLMultiArray>& array) {
  try {
    // Default-constructed models are enough, because makeLogProbs works on the array it is given.
    CtcKeywordSpotter(CtcModels{}, 0).makeLogProbs(*array, 1.0f, 0.0f);
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

TEST(CtcLogProbsTest, HeadLayoutsTypesAndBlankBias) {
  // [1, T=2, V=3] logits.
  const std::vector<float> logits = {1.0f, 2.0f, 3.0f, 0.5f, 0.5f, 4.0f};
  auto frameMajor = MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float32);
  std::copy(logits.begin(), logits.end(), frameMajor->float32Pointer());
  const LogProbMatrix expected = CtcKeywordSpotter(CtcModels{}, 0).makeLogProbs(*frameMajor, 1.0f, 0.0f);
  ASSERT_EQ(expected.rows(), 2u);
  ASSERT_EQ(expected.columns(), 3u);
  // This is log-softmax written out for one entry: 3 - ln(e + e² + e³), about -0.408.
  EXPECT_NEAR(expected.at(0, 2), 3.0f - std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f)), 1e-6f);

  // The same values as [1, V, 1, T] through transposed (non-contiguous) strides.
  std::vector<float> storage(6);
  // With these strides element [0, v, 0, t] lies at v + 3t, which is the frame-major order of the
  // logits. The view does not own its memory, so storage must outlive it, and values copied in
  // afterwards are visible through it.
  auto tokenMajor = MLMultiArray::view(storage.data(), {1, 3, 1, 2}, MLMultiArrayDataType::float32, {6, 1, 2, 3});
  std::copy(logits.begin(), logits.end(), storage.begin());
  EXPECT_EQ(CtcKeywordSpotter(CtcModels{}, 0).makeLogProbs(*tokenMajor, 1.0f, 0.0f), expected);

  auto half = MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float16);
  auto doubles = MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float64);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // These logits are exactly representable in half precision, so the tight tolerance below holds
    // for float16 too.
    half->setFloat(i, logits[i]);
    doubles->setDouble(i, logits[i]);
  }
  const auto fromHalf = CtcKeywordSpotter(CtcModels{}, 0).makeLogProbs(*half, 1.0f, 0.0f);
  const auto fromDoubles = CtcKeywordSpotter(CtcModels{}, 0).makeLogProbs(*doubles, 1.0f, 0.0f);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    EXPECT_NEAR(fromHalf.values()[i], expected.values()[i], 1e-6f);
    EXPECT_NEAR(fromDoubles.values()[i], expected.values()[i], 1e-6f);
  }

  // Blank bias lowers the blank column only when the blank is inside the row.
  const auto biased = CtcKeywordSpotter(CtcModels{}, 2).makeLogProbs(*frameMajor, 1.0f, 0.5f);
  // The bias is subtracted after normalisation and the row is not normalised again, which is why
  // the neighbouring column stays exactly equal.
  EXPECT_FLOAT_EQ(biased.at(0, 2), expected.at(0, 2) - 0.5f);
  EXPECT_EQ(biased.at(0, 1), expected.at(0, 1));
  // Blank id 3 is one past the last of the three columns, so the bias has nowhere to apply and the
  // result is unchanged.
  EXPECT_EQ(CtcKeywordSpotter(CtcModels{}, 3).makeLogProbs(*frameMajor, 1.0f, 0.5f), expected);

  EXPECT_EQ(makeLogProbsFailure(MLMultiArray::make({1, 5}, MLMultiArrayDataType::float32)),
            "ASR processing failed: Unexpected CTC output rank: [1, 5]");
  EXPECT_EQ(makeLogProbsFailure(MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::int32)),
            "ASR processing failed: Unsupported CTC output type: 131104");
  // With zero frames the result is empty before the element type matters; the same int32 type with
  // two frames is rejected above.
  EXPECT_TRUE(CtcKeywordSpotter(CtcModels{}, 0).makeLogProbs(*MLMultiArray::make({1, 0, 3}, MLMultiArrayDataType::int32), 1.0f, 0.0f).empty());
}

}  // namespace
}  // namespace sonmark

namespace sonmark {
namespace {

using Options = testing::ctc::BundleOptions;

// The caller owns the folder, so the model files stay on disk for as long as the caller uses the
// spotter.
CtcKeywordSpotter variantSpotter(const Options& options, testing::TemporaryDirectory& folder) {
  testing::ctc::writeRepository(folder.path(), options);
  return CtcKeywordSpotter(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), testing::ctc::kBlankId);
}

std::string computeFailure(const Options& options) {
  testing::TemporaryDirectory folder;
  try {
    // Loading and running both sit inside the try, so an error from either stage comes back as
    // text.
    variantSpotter(options, folder).computeLogProbabilities(std::vector<float>(16000, 0.0f));
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

TEST(CtcBundleVariantsTest, EveryLayoutGivesTheSameLogProbabilities) {
  std::vector<std::int64_t> frames(12, -1);
  const auto ids = testing::ctc::tokenIds("zephyr");
  std::copy(ids.begin(), ids.end(), frames.begin() + 3);
  const auto audio = testing::ctc::speakTokens(frames);
  testing::TemporaryDirectory standardFolder;
  const auto expected = variantSpotter({}, standardFolder).computeLogProbabilities(audio);
  ASSERT_EQ(expected.totalFrames, 13);

  using Head = Options::Head;
  const std::vector<std::pair<const char*, Options>> cases = {
      {"float16 audio", {.halfAudio = true}},
      {"flat audio", {.flatAudio = true}},
      {"4-D mel: its third dimension beats mel_length", {.fourDimensionalMel = true}},
      {"raw head preferred", {.head = Head::raw}},
      {"transposed head", {.head = Head::transposed}},
      {"float16 head", {.head = Head::half}},
  };
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    // A fresh folder for each layout keeps files of one bundle from mixing with the next.
    testing::TemporaryDirectory folder;
    const auto result = variantSpotter(options, folder).computeLogProbabilities(audio);
    // This must stop the test on a mismatch, because the loop below indexes both results by the
    // same flat position.
    ASSERT_EQ(result.totalFrames, expected.totalFrames);
    EXPECT_DOUBLE_EQ(result.frameDuration, expected.frameDuration);
    for (std::size_t i = 0; i < expected.logProbs.values().size(); ++i) {
      ASSERT_NEAR(result.logProbs.values()[i], expected.logProbs.values()[i], 1e-2f) << i;  // float16 steps near 10
    }
  }
}

TEST(CtcBundleVariantsTest, FailureTexts) {
  using Head = Options::Head;
  EXPECT_EQ(computeFailure({.missingMel = true}),
            "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model");
  EXPECT_EQ(computeFailure({.head = Head::missing}),
            "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
            "ctc_head_output)");
  // The same text comes from makeLogProbs when called directly, so the full pipeline passes its
  // errors on unwrapped.
  EXPECT_EQ(computeFailure({.head = Head::rank2}), "ASR processing failed: Unexpected CTC output rank: [1, 5]");
  EXPECT_EQ(computeFailure({.head = Head::int32}), "ASR processing failed: Unsupported CTC output type: 131104");
}

TEST(CtcBundleVariantsTest, LongAudioWindows) {
  testing::TemporaryDirectory folder;
  const auto spotter = variantSpotter({}, folder);
  // 448000: [0, 240000) and [208000, 448000); 448001 adds [416000, 448001) of 32001 samples.
  EXPECT_EQ(spotter.computeLogProbabilities(std::vector<float>(448000, 0.0f)).totalFrames, 188 + 188 - 25);
  // The second window adds 188 - 25 = 163 rows. The third has 26 rows, of which 25 overlap, so one
  // extra sample adds a single row.
  EXPECT_EQ(spotter.computeLogProbabilities(std::vector<float>(448001, 0.0f)).totalFrames, 188 + 163 + 1);
}

}  // namespace
}  // namespace sonmark
