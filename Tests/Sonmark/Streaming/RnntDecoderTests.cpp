/*
 * Tests the greedy RNNT decoding loop with small fixture models whose outputs reveal what they
 * were fed. An encoder frame names a token: the speakable joint emits it when it differs from the
 * token the prediction was made from and gives a blank otherwise, and -1 stands for the end of the
 * utterance. RnntDecoder carries its last token and its "h" and "c" states from call to call until
 * resetState(), so several tests decode twice on one object. The fixture decoder adds 1 to "h_out"
 * per run and fills "c_out" with the token it was fed, which makes both the number and the input
 * of the runs visible.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Streaming/RnntDecoder.h"
#include "Support/Fixtures/ASR/ParakeetEouFixtures.h"

namespace sonmark {
namespace {

namespace eou = testing::eou;
using testing::loadFixtureModel;

// Loaded on the first call and then shared by the tests. They can share it because the decoding
// state is kept in the RnntDecoder that each test builds for itself.
std::shared_ptr<MLModel> decoderModel() {
  static auto model = loadFixtureModel(eou::decoderFixture());
  return model;
}
std::shared_ptr<MLModel> jointModel() {
  static auto model = loadFixtureModel(eou::jointFixture());
  return model;
}
std::shared_ptr<MLModel> emittingJoint() {
  static auto model = loadFixtureModel(eou::alwaysEmittingJointFixture());
  return model;
}

// Frames naming tokens 100, 101, …: the speakable joint emits each once.
std::vector<int32_t> distinctFrames(int count) {
  std::vector<int32_t> frames;
  for (int t = 0; t < count; ++t) frames.push_back(100 + t);
  return frames;
}

// Returns the message of the processingFailed error. If nothing is thrown it records a failure and
// returns an empty string; an exception of another type passes through and fails the test.
std::string processingFailure(RnntDecoder& decoder, const MLMultiArray& output, int64_t skipFrames = 0) {
  try {
    decoder.decodeWithEOU(output, 0, skipFrames, std::nullopt);
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    return error.message();
  }
  ADD_FAILURE() << "expected processingFailed";
  return {};
}

TEST(RnntDecoderTest, ValidOutLenBoundsTheDecodedFrames) {
  // Neighbouring frames name different tokens, so no frame decodes to a blank and the number of
  // tokens equals the number of frames read. A valid length of 30 is cut to the 20 frames that
  // exist.
  const auto output = eou::encoderOutput(distinctFrames(20));
  struct Case {
    const char* name;
    std::optional<int64_t> validOutLen;
    std::size_t tokens;
  };
  for (const Case& c : {Case{"16 of 20", 16, 16}, Case{"absent", std::nullopt, 20}, Case{"30 of 20", 30, 20}}) {
    RnntDecoder decoder(decoderModel(), jointModel());
    const auto result = decoder.decodeWithEOU(*output, 0, 0, c.validOutLen);
    ASSERT_EQ(result.tokenIds.size(), c.tokens) << c.name;
    EXPECT_FALSE(result.eouDetected) << c.name;
    EXPECT_EQ(result.tokenIds.front(), 100) << c.name;
  }
}

TEST(RnntDecoderTest, SkippingEveryFrameRunsNoModel) {
  // The failing decoder would throw if it ran.
  RnntDecoder decoder(loadFixtureModel(eou::failingDecoderFixture()), jointModel());
  const auto output = eou::encoderOutput(distinctFrames(4));
  EXPECT_TRUE(decoder.decode(*output, 0, 4, std::nullopt).empty());
  // Skipping 2 frames with a valid length of 2 also leaves nothing to decode, although the output
  // holds 4.
  EXPECT_TRUE(decoder.decode(*output, 0, 2, 2).empty());
  // Shows that the fixture really fails once a frame is decoded; without this the two checks above
  // would prove little.
  EXPECT_THROW(decoder.decode(*output, 0, 0, std::nullopt), std::exception);
}

TEST(RnntDecoderTest, EndOfUtteranceFirstStopsAndKeepsTheState) {
  RnntDecoder decoder(decoderModel(), jointModel());
  decoder.decode(*eou::encoderOutput({77}), 0, 0, std::nullopt);
  const auto h = decoder.hState();
  const auto c = decoder.cState();
  ASSERT_EQ(decoder.lastToken(), 77);

  // The end of the utterance comes first, so 90 and 91 must not be read. The last token and both
  // states stay as the call before left them.
  const auto result = decoder.decodeWithEOU(*eou::encoderOutput({-1, 90, 91}), 0, 0, std::nullopt);
  EXPECT_TRUE(result.tokenIds.empty());
  EXPECT_TRUE(result.eouDetected);
  EXPECT_EQ(decoder.lastToken(), 77);
  EXPECT_EQ(decoder.hState(), h);
  EXPECT_EQ(decoder.cState(), c);

  // The next call continues from 77: the same frame token is blank, a new one is emitted.
  EXPECT_EQ(decoder.decode(*eou::encoderOutput({77, 78}), 0, 0, std::nullopt), (std::vector<int64_t>{78}));
}

TEST(RnntDecoderTest, TokensBeforeTheEndOfUtteranceAreReturned) {
  RnntDecoder decoder(decoderModel(), jointModel());
  const auto result = decoder.decodeWithEOU(*eou::encoderOutput({60, 61, -1, 62}), 0, 0, std::nullopt);
  EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{60, 61}));
  EXPECT_TRUE(result.eouDetected);
}

TEST(RnntDecoderTest, AnAlwaysEmittingJointGivesTwoTokensAndTwoDecoderRunsPerFrame) {
  RnntDecoder decoder(decoderModel(), emittingJoint());
  const auto tokens = decoder.decode(*eou::encoderOutput({5, 6, 7}), 0, 0, std::nullopt);
  // Three frames with a limit of two tokens per frame. Without that limit this joint would hold
  // the loop on the first frame for ever.
  EXPECT_EQ(tokens, (std::vector<int64_t>{5, 5, 6, 6, 7, 7}));
  // Every run emitted, so "h_out" = h_in + 1 counts the runs.
  EXPECT_FLOAT_EQ(decoder.hState()->floatAt(0), 6.0f);
}

TEST(RnntDecoderTest, TheFirstPredictionAfterResetIsFedTheBlank) {
  // "c_out" is filled with the fed token, and the state is taken from the emitting run: with the
  // speakable joint that is the first run of a new token, fed the token before it.
  RnntDecoder decoder(decoderModel(), jointModel());
  decoder.decode(*eou::encoderOutput({9}), 0, 0, std::nullopt);
  decoder.decode(*eou::encoderOutput({12}), 0, 0, std::nullopt);
  // Decoding 12 began with a run fed the previous token, 9, and that run emitted. The following
  // run, fed 12, gave a blank and its state was not kept, so "c" still reads 9.
  ASSERT_FLOAT_EQ(decoder.cState()->floatAt(0), 9.0f);

  decoder.resetState();
  EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
  EXPECT_FLOAT_EQ(decoder.hState()->floatAt(0), 0.0f);
  EXPECT_FLOAT_EQ(decoder.cState()->floatAt(0), 0.0f);
  EXPECT_EQ(decoder.decode(*eou::encoderOutput({12}), 0, 0, std::nullopt), (std::vector<int64_t>{12}));
  EXPECT_FLOAT_EQ(decoder.cState()->floatAt(0), static_cast<float>(RnntDecoder::blankId));
}

TEST(RnntDecoderTest, OnlyTheLastStepOfAMultiStepPredictionReachesTheJoint) {
  RnntDecoder decoder(loadFixtureModel(eou::multiStepDecoderFixture()), jointModel());
  // The joint compares the frame's token with what it sees of the prediction: with the earlier
  // steps (-5) it would emit 30 twice.
  EXPECT_EQ(decoder.decode(*eou::encoderOutput({30, 30}), 0, 0, std::nullopt), (std::vector<int64_t>{30}));
}

TEST(RnntDecoderTest, MissingOutputsAndBadArgumentsNameTheProblem) {
  const auto output = eou::encoderOutput({40});
  for (const std::string name : {"decoder", "h_out", "c_out"}) {
    RnntDecoder decoder(loadFixtureModel(eou::decoderWithoutFixture(name)), jointModel());
    EXPECT_EQ(processingFailure(decoder, *output), "RNNT decoder output is missing \"" + name + "\"") << name;
    // A failed call must not leave a token behind: the decoder still stands at the blank it began
    // with.
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId) << name;
  }
  RnntDecoder withoutToken(decoderModel(), loadFixtureModel(eou::jointWithoutTokenFixture()));
  EXPECT_EQ(processingFailure(withoutToken, *output), "RNNT joint output is missing \"token_id\"");

  RnntDecoder decoder(decoderModel(), jointModel());
  EXPECT_EQ(processingFailure(decoder, *output, -1), "Invalid skipFrames: -1");
  // Two dimensions instead of three: the leading batch dimension is missing.
  const auto flat = MLMultiArray::make({512, 4}, MLMultiArrayDataType::float32);
  EXPECT_EQ(processingFailure(decoder, *flat), "Invalid encoder output shape: [512, 4]");
}

TEST(RnntDecoderTest, EncoderOutputsAreReadThroughTheirStridesAndElementType) {
  // Float16 frames with padded strides read as the same tokens.
  auto padded = MLMultiArray::make({1, 512, 3}, MLMultiArrayDataType::float16, {512 * 8, 8, 1});
  const std::vector<float> tokens{50, 51, 52};
  // Frames lie next to each other in a row, so index t is feature 0 of frame t.
  for (int64_t t = 0; t < 3; ++t) padded->setFloat(static_cast<std::size_t>(t), tokens[t]);
  RnntDecoder decoder(decoderModel(), jointModel());
  EXPECT_EQ(decoder.decode(*padded, 0, 0, std::nullopt), (std::vector<int64_t>{50, 51, 52}));
}

}  // namespace
}  // namespace sonmark
