/*
 * Runs the TDT decoders, their state and the encoder frame view on scripted fixture models, and
 * checks exact tokens, timestamps, durations, confidences and error texts. A test writes one
 * FrameSpec per encoder frame, the fixture packs them into an encoder array, and the joint fixture
 * plays them back as its decisions, so results can be worked out by hand. The decoder fixture adds
 * 1 to the hidden state per run and stores the fed token in the cell state, which lets a test
 * count runs. A TdtDecoderState passed by reference carries arrays, last token and time jump from
 * one call to the next. The later tests check the state, projection and view classes on plain
 * arrays.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <optional>
#include <stop_token>

#include "DecoderTestSupport.h"
#include "Sonmark/ASR/Parakeet/EncoderFrameView.h"
#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {
namespace {

using testing::expectError;
using testing::FixtureModel;
using testing::loadFixture;
using testing::parakeet::FrameSpec;
namespace fx = testing::parakeet;

// The fixture writes this id for a FrameSpec with token -1, while the decoder takes its blank from
// the config. The two must agree, or scripted blanks would come out as tokens.
constexpr int64_t kBlank = 8192;
constexpr int64_t kHidden = 1024;

// The tests fill this with designated initializers, which C++ requires in declaration order, so
// moving a field breaks the calls that name several.
struct Call {
  // Added to the state's time jump to give the start frame. Without a time jump it is the start
  // frame itself.
  int64_t contextFrameAdjustment = 0;
  bool isLastChunk = false;
  // Shifts the timestamps but not the frame being read: with 100, a token found at frame 2 is
  // stamped 102.
  int64_t globalFrameOffset = 0;
  int64_t actualAudioFrames = -1;  // -1: all frames
  int64_t encoderSequenceLength = -1;
  bool timeMajor = false;
  // Matters only for a continued chunk whose time jump and adjustment are both 0, where it can
  // shorten the skip at the start.
  std::optional<int64_t> leftContextFrames = std::nullopt;
};

// Shares one pair of loaded models between the tests. What a test may change is its own state,
// config and frames.
class TdtDecoderTest : public ::testing::Test {
 protected:
  static std::shared_ptr<MLModel> decoder() {
    // A function-local static loads the model on first use and keeps it for later tests, so run
    // counts have to live in the state arrays and not in the model.
    static auto model = loadFixture(fx::decoderFixture(2));
    return model;
  }
  static std::shared_ptr<MLModel> joint() {
    static auto model = loadFixture(fx::jointFixture(kHidden));
    return model;
  }

  // Builds the encoder array from the frames and runs one decoding call, updating the state in
  // place. A null model pointer selects the shared fixture. The model pointers are borrowed, so
  // the caller keeps its model alive during the call.
  TdtHypothesis decode(const std::vector<FrameSpec>& frames, TdtDecoderState& state, Call call = {},
                       const ASRConfig& config = ASRConfig::defaultConfig(), const MLModel* jointModel = nullptr,
                       const MLModel* decoderModel = nullptr) {
    const auto count = static_cast<int64_t>(frames.size());
    auto output = fx::encoderOutput(frames, kHidden, kBlank, call.timeMajor);
    // A new decoder per call means that chunk-to-chunk behaviour seen by a test comes from the
    // state argument.
    TdtDecoderV3 tdt(config);
    // Negative lengths stand for the number of frames. The empty braces pass a default stop token,
    // which can't request a stop.
    return tdt.decodeWithTimings(output, call.encoderSequenceLength < 0 ? count : call.encoderSequenceLength,
                                 call.actualAudioFrames < 0 ? count : call.actualAudioFrames,
                                 decoderModel ? *decoderModel : *decoder(), jointModel ? *jointModel : *joint(), state,
                                 call.contextFrameAdjustment, call.isLastChunk, call.globalFrameOffset, {},
                                 call.leftContextFrames);
  }

  // One distinct token per frame (id 200 + frame), each moving on one frame.
  static std::vector<FrameSpec> tokenPerFrame(int64_t count) {
    // The token on the last frame would end exactly at the chunk's end and is held back, so
    // decoding n of these from frame 0 gives n - 1 tokens as long as no cap or tail comes in: 6
    // frames give 200 to 204.
    std::vector<FrameSpec> frames;
    for (int64_t t = 0; t < count; ++t) frames.push_back({200 + t, 1, 0.5f});
    return frames;
  }
};

TEST_F(TdtDecoderTest, SpeaksTheChosenTokensDurationsAndConfidences) {
  // Frames left at their default act as blanks, so the decoder runs silently through frames 6 to 9
  // after the last token.
  std::vector<FrameSpec> frames(10);
  frames[0] = {5, 2, 0.9f};
  frames[1] = {99, 1, 0.1f};  // jumped over by token 5's duration
  frames[2] = {7, 1, 0.5f};
  frames[3] = {9, 3, 0.25f};
  TdtDecoderState state(2);
  auto hyp = decode(frames, state, {.globalFrameOffset = 100});

  EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{5, 7, 9}));
  // Each stamp is the offset plus the frame where the token was found: 0, then 0 + 2, then 2 + 1.
  EXPECT_EQ(hyp.timestamps, (std::vector<int64_t>{100, 102, 103}));
  EXPECT_EQ(hyp.tokenDurations, (std::vector<int64_t>{2, 1, 3}));
  EXPECT_EQ(hyp.tokenConfidences, (std::vector<float>{0.9f, 0.5f, 0.25f}));
  // The score is the plain sum of the emitted confidences, here 1.65. Token 99 adds nothing
  // because its frame was jumped over.
  EXPECT_FLOAT_EQ(hyp.score, 0.9f + 0.5f + 0.25f);
  EXPECT_EQ(hyp.lastToken, 9);

  // One priming run and one run per token; the cell state holds the last token fed.
  EXPECT_FLOAT_EQ(state.hiddenState->floatAt(0), 4.0f);
  // 1279 is the last element of the 2 x 1 x 640 array, so this also shows that the second layer
  // was written.
  EXPECT_FLOAT_EQ(state.cellState->floatAt(1279), 9.0f);
  EXPECT_EQ(state.lastToken, 9);
  // The time jump is the stop position minus the effective length: decoding stopped at frame 10 of
  // 10.
  EXPECT_EQ(state.timeJump, 0);
  EXPECT_EQ(state.predictorOutput, nullptr);  // a call that primed hands over no cached output
  ASSERT_TRUE(hyp.decState);
  // The hypothesis holds the same array object as the state, not a copy of its values, so a later
  // write through one shows in the other.
  EXPECT_EQ(hyp.decState->hiddenState, state.hiddenState);
}

TEST_F(TdtDecoderTest, BothEncoderLayoutsDecodeAlike) {
  auto frames = tokenPerFrame(6);
  // Two separate states are needed: the first run leaves a time jump and a last token that would
  // change where and how a second one starts.
  TdtDecoderState a(2);
  TdtDecoderState b(2);
  auto hidden = decode(frames, a);
  auto timeMajor = decode(frames, b, {.timeMajor = true});
  EXPECT_EQ(hidden.ySequence, (std::vector<int64_t>{200, 201, 202, 203, 204}));
  EXPECT_EQ(timeMajor.ySequence, hidden.ySequence);
  EXPECT_EQ(timeMajor.timestamps, hidden.timestamps);
}

TEST_F(TdtDecoderTest, BlankSkippingFollowsTheBlankDurations) {
  std::vector<FrameSpec> frames(8);
  // The path is 0, 3, 4, 5: the blank skips to frame 3, token 13 moves on one, the zero-length
  // blank is raised to one frame, and token 14 sits at frame 5. Without that raise the loop would
  // stay on frame 4.
  frames[0] = {-1, 3, 0.0f};  // blank moving three frames
  frames[1] = {11, 1, 0.9f};  // never visited
  frames[2] = {12, 1, 0.9f};  // never visited
  frames[3] = {13, 1, 0.8f};
  frames[4] = {-1, 0, 0.0f};  // blank of duration 0 still moves one frame
  frames[5] = {14, 1, 0.7f};
  TdtDecoderState state(2);
  auto hyp = decode(frames, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{13, 14}));
  EXPECT_EQ(hyp.timestamps, (std::vector<int64_t>{3, 5}));
}

// With a time jump, the start is jump plus adjustment, raised to 0 if negative: 3 + 2 gives 5,
// while 4 - 10 and -2 + 0 give 0. The exception is a sum made of two zeros, which starts at frame
// 25 or at the left context if that is shorter. With no time jump the adjustment is used as it is.
TEST_F(TdtDecoderTest, StartFrameRule) {
  struct Case {
    std::optional<int64_t> timeJump;
    int64_t contextFrameAdjustment;
    int64_t firstTimestamp;
    std::optional<int64_t> leftContextFrames = std::nullopt;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0}, {std::nullopt, 4, 4}, {0, 0, 25}, {4, -10, 0}, {3, 2, 5}, {0, 7, 7}, {-2, 0, 0},
      // A continued chunk that moves by neither starts past at most 2 s of left context: one of 2 s
      // or 10 s (the sliding-window presets) as without a context, a shorter one at its end.
      {0, 0, 25, 25}, {0, 0, 25, 125}, {0, 0, 5, 5}, {0, 0, 0, 0},
      // The context changes nothing else.
      {std::nullopt, 0, 0, 5}, {std::nullopt, 4, 4, 125}, {3, 0, 3, 0}, {0, 7, 7, 5}, {-2, 0, 0, 25},
  };
  for (const auto& c : cases) {
    TdtDecoderState state(2);
    state.timeJump = c.timeJump;
    // One token per frame makes the first timestamp equal to the start frame. 40 frames leave room
    // for the largest expected start, 25.
    auto hyp = decode(tokenPerFrame(40), state,
                      {.contextFrameAdjustment = c.contextFrameAdjustment, .leftContextFrames = c.leftContextFrames});
    ASSERT_FALSE(hyp.timestamps.empty());
    // The -999 in the message below marks an absent optional, which keeps it apart from a real 0
    // or -2.
    EXPECT_EQ(hyp.timestamps.front(), c.firstTimestamp)
        << "timeJump " << c.timeJump.value_or(-999) << ", context " << c.contextFrameAdjustment << ", left context "
        << c.leftContextFrames.value_or(-999);
  }
}

TEST_F(TdtDecoderTest, StartAtOrPastTheEndLeavesTheStateUntouched) {
  TdtDecoderState state(2);
  // The values 3, 42 and 7 differ from those of a fresh state, so an unwanted reset or update
  // would show. The start frame is 3 + 200 = 203, past the 150 frames.
  state.timeJump = 3;
  state.lastToken = 42;
  state.hiddenState->resetData(7);
  auto hyp = decode(tokenPerFrame(150), state, {.contextFrameAdjustment = 200});
  EXPECT_TRUE(hyp.ySequence.empty());
  // The hypothesis reports only tokens of this call, so its last token is empty although the state
  // still holds 42.
  EXPECT_FALSE(hyp.lastToken);
  EXPECT_EQ(hyp.score, 0);
  EXPECT_EQ(state.timeJump, 3);
  EXPECT_EQ(state.lastToken, 42);
  EXPECT_FLOAT_EQ(state.hiddenState->floatAt(0), 7.0f);
  ASSERT_TRUE(hyp.decState);
  EXPECT_EQ(hyp.decState->lastToken, 42);
}

TEST_F(TdtDecoderTest, TooFewEncoderFramesGiveAnEmptyHypothesis) {
  // A length of 1 counts as too short even though frame 0 carries a token. The encoder array
  // itself has 5 frames, so it is the passed length that decides.
  for (int64_t length : {0, 1}) {
    TdtDecoderState state(2);
    state.hiddenState->resetData(3);
    auto hyp = decode(tokenPerFrame(5), state, {.encoderSequenceLength = length});
    EXPECT_TRUE(hyp.ySequence.empty());
    // The early return leaves the time jump unset, so the next call still starts as a first chunk
    // and not as a continued one.
    EXPECT_FALSE(state.timeJump);
    EXPECT_FALSE(state.lastToken);
    EXPECT_FLOAT_EQ(state.hiddenState->floatAt(0), 3.0f);  // not even primed
  }
}

TEST_F(TdtDecoderTest, PaddingFramesAreNotDecodedAndTheLastTokenWaitsForTheNextChunk) {
  TdtDecoderState state(2);
  auto hyp = decode(tokenPerFrame(10), state, {.actualAudioFrames = 5});
  // The token at frame 4 would end at frame 5, the effective end: it is left for the next chunk.
  EXPECT_EQ(hyp.timestamps, (std::vector<int64_t>{0, 1, 2, 3}));
  // Measured from the effective end, 5 - 5. Measured from the 10 encoder frames it would be -5.
  EXPECT_EQ(state.timeJump, 0);
}

TEST_F(TdtDecoderTest, RepeatedFrameRuleGivesTheSecondSymbolOneFrame) {
  std::vector<FrameSpec> frames(4);
  // A duration of 0 keeps the decoder on frame 1, where the joint gives the same answer again. The
  // second symbol is then recorded with one frame instead of 0, which is what ends the loop.
  frames[1] = {21, 0, 0.6f};  // duration index 0: zero frames
  TdtDecoderState state(2);
  auto hyp = decode(frames, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{21, 21}));
  EXPECT_EQ(hyp.timestamps, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(hyp.tokenDurations, (std::vector<int64_t>{0, 1}));
}

TEST_F(TdtDecoderTest, OneSymbolPerStepForcesAnAdvance) {
  std::vector<FrameSpec> frames(4);
  frames[1] = {21, 0, 0.6f};
  ASRConfig config = ASRConfig::defaultConfig();
  // After one symbol the step is over and the decoder moves on, so 21 is not seen twice. The
  // recorded duration stays 0: the forced move is not written into the hypothesis.
  config.tdtConfig.maxSymbolsPerStep = 1;
  TdtDecoderState state(2);
  auto hyp = decode(frames, state, {}, config);
  EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{21}));
  EXPECT_EQ(hyp.tokenDurations, (std::vector<int64_t>{0}));
}

TEST_F(TdtDecoderTest, StopsAfterTheTokenCap) {
  TdtDecoderState state(2);
  auto hyp = decode(tokenPerFrame(200), state);
  ASSERT_EQ(hyp.ySequence.size(), 150u);
  // Token n sits at frame n, so the 150 emitted ones cover frames 0 to 149.
  EXPECT_EQ(hyp.timestamps.back(), 149);
  // The 151st token is not emitted; decoding stopped at its end, 49 frames before the chunk's end.
  EXPECT_EQ(state.timeJump, 151 - 200);
  // This is 200 + 149, the last token emitted. The one read at frame 150 does not reach the state.
  EXPECT_EQ(state.lastToken, 349);
}

TEST_F(TdtDecoderTest, LastChunkTailRunsUntilTheBlankLimitOrTheStepLimit) {
  // Eight real frames and four padding frames; the tail visits the padding frame 8.
  std::vector<FrameSpec> frames(12);
  frames[8] = {60, 2, 0.4f};
  {
    TdtDecoderState state(2);
    // The main loop finds only blanks in frames 0 to 7, so the tokens below come from the tail
    // alone.
    auto hyp = decode(frames, state, {.isLastChunk = true, .globalFrameOffset = 10, .actualAudioFrames = 8});
    // Steps 0, 3, 6, 9 see frame 8; the others see the blank frames 7 and 6.
    EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{60, 60, 60, 60}));
    // Frame 8 lies in the padding, so the stamp is held at the last effective frame: 10 + 7 = 17.
    EXPECT_EQ(hyp.timestamps, (std::vector<int64_t>{17, 17, 17, 17}));
    EXPECT_EQ(hyp.tokenDurations, (std::vector<int64_t>{2, 2, 2, 2}));
    // A last chunk clears the time jump, as no chunk follows to continue from it.
    EXPECT_FALSE(state.timeJump);
    EXPECT_EQ(state.predictorOutput, nullptr);
  }
  {
    ASRConfig config = ASRConfig::defaultConfig();
    // Step 0 emits 60 and resets the blank count, then steps 1 and 2 see blanks and reach the
    // limit of 2. The default limit must be above 2, or the four tokens in the block above could
    // not appear.
    config.tdtConfig.consecutiveBlankLimit = 2;
    TdtDecoderState state(2);
    auto hyp = decode(frames, state, {.isLastChunk = true, .actualAudioFrames = 8}, config);
    EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{60}));
  }
  {
    // Not the last chunk: no tail.
    TdtDecoderState state(2);
    auto hyp = decode(frames, state, {.actualAudioFrames = 8});
    EXPECT_TRUE(hyp.ySequence.empty());
    // The token at frame 8 is out of reach, and decoding stopped at the effective end: 8 - 8.
    EXPECT_EQ(state.timeJump, 0);
  }
}

TEST_F(TdtDecoderTest, TailAfterAFullMainLoopStampsTheLastEffectiveFrame) {
  std::vector<FrameSpec> frames(6);
  frames[1] = {31, 1, 0.5f};
  frames[5] = {32, 1, 0.5f};  // would end past the chunk: only the tail takes it
  ASRConfig config = ASRConfig::defaultConfig();
  config.tdtConfig.maxSymbolsPerStep = 1;
  TdtDecoderState state(2);
  // Token 32 ends at 5 + 1 = 6, the chunk's length, so the main loop holds it back. As this is the
  // last chunk there is no next call to pick it up, and the tail emits it at frame 5.
  auto hyp = decode(frames, state, {.isLastChunk = true}, config);
  EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{31, 32}));
  EXPECT_EQ(hyp.timestamps, (std::vector<int64_t>{1, 5}));
}

TEST_F(TdtDecoderTest, HandOverKeepsTheCachedOutputTheCallBeganWith) {
  struct Case {
    int64_t lastToken;
    bool keepsCache;
  };
  // After the first of these ids the state keeps its cached output, after the other three it drops
  // it. Only the token id differs between the runs.
  for (const auto& c : {Case{7000, true}, Case{7883, false}, Case{7952, false}, Case{7948, false}}) {
    TdtDecoderState state(2);
    auto cached = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    // A last token together with a cached output lets the call begin without running the decoder.
    cached->resetData(1);
    state.predictorOutput = cached;
    state.lastToken = 5;
    std::vector<FrameSpec> frames(6);
    frames[2] = {c.lastToken, 1, 0.9f};
    auto hyp = decode(frames, state);
    EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{c.lastToken}));
    EXPECT_EQ(state.lastToken, c.lastToken);
    if (c.keepsCache) {
      // This compares pointers: the state holds the array from before the call, not the output
      // computed for the new token.
      EXPECT_EQ(state.predictorOutput, cached) << c.lastToken;
    } else {
      EXPECT_EQ(state.predictorOutput, nullptr) << c.lastToken;
    }
    // No priming with a last token: the arrays were not zeroed, one run for the token.
    EXPECT_FLOAT_EQ(state.hiddenState->floatAt(0), 1.0f);
  }
}

TEST_F(TdtDecoderTest, ConsecutiveChunksContinueFromTheState) {
  TdtDecoderState state(2);
  std::vector<FrameSpec> first(10);
  // The path is blanks at 0 and 1, token 70 from 2 to 6, then token 71 from 6 to 10. Since 71 is
  // not emitted, 70 remains the last token.
  first[2] = {70, 4, 0.9f};  // ends at frame 6
  first[6] = {71, 4, 0.9f};  // ends at frame 10 = the chunk's end: not emitted
  auto a = decode(first, state);
  EXPECT_EQ(a.ySequence, (std::vector<int64_t>{70}));
  EXPECT_EQ(state.timeJump, 0);  // stopped at frame 10 of 10
  EXPECT_EQ(state.lastToken, 70);

  // The next chunk starts timeJump + context frames in; without a cached output the decoder
  // runs the last token on every step until it emits.
  std::vector<FrameSpec> second(10);
  second[3] = {72, 1, 0.8f};
  const float runsBefore = state.hiddenState->floatAt(0);
  // The start frame is 0 + 2 = 2, and the token at frame 3 is stamped 8 + 3 = 11. Without the
  // adjustment both parts would be 0 and the chunk would start at frame 25, past its end.
  auto b = decode(second, state, {.contextFrameAdjustment = 2, .globalFrameOffset = 8});
  EXPECT_EQ(b.ySequence, (std::vector<int64_t>{72}));
  EXPECT_EQ(b.timestamps, (std::vector<int64_t>{11}));
  // One uncached run on token 70 for the step at frame 2 (blank skipping to frame 3 runs no
  // decoder), then one run for token 72.
  EXPECT_FLOAT_EQ(state.hiddenState->floatAt(0), runsBefore + 2.0f);
  EXPECT_FLOAT_EQ(state.cellState->floatAt(0), 72.0f);
}

TEST_F(TdtDecoderTest, ConfidenceIsClampedAndNonFiniteIsZero) {
  std::vector<FrameSpec> frames(5);
  frames[0] = {1, 1, 1.5f};
  frames[1] = {2, 1, -0.5f};
  // NaN compares false with both bounds, so a plain clamp would not turn it into 0. It has to be
  // tested for separately.
  frames[2] = {3, 1, std::nanf("")};
  TdtDecoderState state(2);
  auto hyp = decode(frames, state);
  EXPECT_EQ(hyp.tokenConfidences, (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

TEST_F(TdtDecoderTest, DurationIndexOutOfRange) {
  std::vector<FrameSpec> frames(4);
  // The second value is an index into the configured duration bins, not a number of frames.
  frames[0] = {1, 5, 0.5f};
  TdtDecoderState state(2);
  expectError<ASRError>([&] { decode(frames, state); },
                        "ASR processing failed: Duration bin index out of range: 5");
  expectError<ASRError>([] { TdtDecoderV3::mapDurationBin(-1, {0, 1}); },
                        "ASR processing failed: Duration bin index out of range: -1");
  // Index 1 of the bins {0, 3} gives 3 frames. The default bins give back the index for the values
  // used in these tests, which hides the difference.
  EXPECT_EQ(TdtDecoderV3::mapDurationBin(1, {0, 3}), 3);
}

// Makes a joint model whose forward returns the given Python dictionary text. The text can use two
// tensors: one, of shape 1 x 1 x 1, and two, of shape 1 x 1 x 2.
FixtureModel brokenJoint(const std::string& name, const std::string& returned) {
  FixtureModel model = fx::jointFixture(kHidden);
  model.name = name;
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    one = inputs["encoder_step"][0, 0, 0].reshape(1, 1, 1)
    two = torch.cat([one, one], 2)
    return )" + returned + "\n";
  // An output the network does not give is not described either, and one it gives is described
  // with the shape it has, as in a compiled program.
  std::erase_if(model.description.outputs, [&](const MLFeatureDescription& output) {
    // The quotes are part of the search, so an output counts as present only when its full name is
    // written as a key.
    return returned.find("\"" + output.name + "\"") == std::string::npos;
  });
  for (auto& output : model.description.outputs) {
    // This matches the exact text, with one space after the colon. A case spelled differently
    // would keep the old shape in the description while the program returns two values.
    if (returned.find("\"" + output.name + "\": two") != std::string::npos) output.multiArrayConstraint->shape = {1, 1, 2};
  }
  return model;
}

TEST_F(TdtDecoderTest, JointOutputErrors) {
  struct Case {
    std::string returned;
    std::string text;
  };
  const Case cases[] = {
      {R"({"token_prob": one, "duration": one.int()})", "Joint decision output missing token_id"},
      {R"({"token_id": one.int(), "duration": one.int()})", "Joint decision output missing token_prob"},
      {R"({"token_id": one.int(), "token_prob": one})", "Joint decision output missing duration"},
      {R"({"token_id": one.int(), "token_prob": two, "duration": one.int()})",
       "Joint decision returned unexpected tensor shapes"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The running index gives each model its own name, Joint0 to Joint3.
    auto model = loadFixture(brokenJoint("Joint" + std::to_string(index++), c.returned));
    TdtDecoderState state(2);
    expectError<ASRError>([&] { decode(tokenPerFrame(4), state, {}, ASRConfig::defaultConfig(), model.get()); },
                          "ASR processing failed: " + c.text);
  }
}

TEST_F(TdtDecoderTest, DecoderWithoutProjectionFails) {
  FixtureModel model = fx::decoderFixture(2);
  model.name = "DecoderWithoutProjection";
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"h_out": inputs["h_in"] + 1.0, "c_out": inputs["c_in"]}
)";
  // This relies on "decoder" being the first output of the fixture's description. If that order
  // changes, a different entry is removed and the description no longer fits the source above.
  model.description.outputs.erase(model.description.outputs.begin());  // no "decoder"
  auto broken = loadFixture(model);
  TdtDecoderState state(2);
  expectError<ASRError>(
      [&] { decode(tokenPerFrame(4), state, {}, ASRConfig::defaultConfig(), nullptr, broken.get()); },
      "ASR processing failed: Invalid decoder output");
}

TEST_F(TdtDecoderTest, FrameViewErrorsReachTheCaller) {
  TdtDecoderState state(2);
  // Only the hidden size is wrong here: with 640 x 10, neither axis has the 1024 values the
  // decoder expects.
  auto narrow = fx::encoderOutput(tokenPerFrame(10), 640, kBlank);
  TdtDecoderV3 tdt(ASRConfig::defaultConfig());
  expectError<ASRError>(
      [&] { tdt.decodeWithTimings(narrow, 10, 10, *decoder(), *joint(), state, 0, false, 0); },
      "ASR processing failed: Encoder hidden size mismatch: [1, 640, 10], expected 1024");
  // A negative start with no time jump reaches before frame 0.
  expectError<ASRError>([&] { decode(tokenPerFrame(10), state, {.contextFrameAdjustment = -3}); },
                        "ASR processing failed: Encoder frame index out of range: -3");
}

TEST_F(TdtDecoderTest, CancellationStopsDecoding) {
  std::stop_source source;
  // The stop is requested before the call, so the result does not depend on timing between
  // threads.
  source.request_stop();
  TdtDecoderState state(2);
  auto output = fx::encoderOutput(tokenPerFrame(10), kHidden, kBlank);
  TdtDecoderV3 tdt(ASRConfig::defaultConfig());
  EXPECT_THROW(tdt.decodeWithTimings(output, 10, 10, *decoder(), *joint(), state, 0, false, 0, source.get_token()),
               CancellationError);
}

TEST_F(TdtDecoderTest, OneLayerStateForTheSmallModel) {
  // The state's layer count has to match the model's, so this one-layer decoder is paired with
  // TdtDecoderState(1).
  static auto smallDecoder = loadFixture(fx::decoderFixture(1));
  TdtDecoderState state(1);
  auto hyp = decode(tokenPerFrame(3), state, {}, ASRConfig::defaultConfig(), nullptr, smallDecoder.get());
  EXPECT_EQ(hyp.ySequence, (std::vector<int64_t>{200, 201}));
  EXPECT_EQ(state.hiddenState->shape(), (std::vector<int64_t>{1, 1, 640}));
}

// MARK: - State, configuration and projection

TEST(TdtDecoderStateTest, FreshStateIsZeroAndEmpty) {
  TdtDecoderState state(2);
  EXPECT_EQ(state.hiddenState->shape(), (std::vector<int64_t>{2, 1, 640}));
  EXPECT_EQ(state.hiddenState->count(), 1280u);
  for (std::size_t i = 0; i < 1280; ++i) {
    ASSERT_EQ(state.hiddenState->floatAt(i), 0.0f);
    ASSERT_EQ(state.cellState->floatAt(i), 0.0f);
  }
  EXPECT_FALSE(state.lastToken);
  EXPECT_EQ(state.predictorOutput, nullptr);
  EXPECT_FALSE(state.timeJump);
}

TEST(TdtDecoderStateTest, UpdateTakesOnlyTheArraysPresent) {
  TdtDecoderState state(2);
  // Keeps the old pointer so that the check below can tell an untouched cell state from a new
  // array that also holds zeros.
  auto oldCell = state.cellState;
  auto hidden = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
  MLDictionaryFeatureProvider provider(std::map<std::string, MLFeatureValue>{
      {"h_out", MLFeatureValue(hidden)}, {"c_out", MLFeatureValue(std::string("not an array"))}});
  state.update(provider);
  // The state adopts the provider's array itself. The c_out entry exists but holds a string, so it
  // is treated like a missing one.
  EXPECT_EQ(state.hiddenState, hidden);
  EXPECT_EQ(state.cellState, oldCell);
}

TEST(TdtDecoderStateTest, CopiesShareArraysButNotScalars) {
  TdtDecoderState a(2);
  // The copy duplicates the shared pointers, not the arrays. Code that needs an independent state
  // must copy the arrays as well.
  TdtDecoderState b = a;
  b.hiddenState->setFloat(0, 5);
  b.lastToken = 3;
  EXPECT_EQ(a.hiddenState->floatAt(0), 5.0f);
  EXPECT_FALSE(a.lastToken);
}

TEST(TdtDecoderStateTest, V2ConfigurationSetsOnlyTheBlank) {
  TdtDecoderV2 v2(ASRConfig::defaultConfig());
  EXPECT_EQ(v2.config.tdtConfig.blankId, 1024);
  ASRConfig expected = ASRConfig::defaultConfig();
  expected.tdtConfig.blankId = 1024;
  // Comparing whole configs catches a change to any field that takes part in the comparison, not
  // only the blank id.
  EXPECT_EQ(v2.config, expected);
  EXPECT_EQ(v2.config.tdtConfig.maxSymbolsPerStep, 10);
}

TEST(DecoderProjectionTest, CopiesEitherLayoutIntoThePaddedStep) {
  for (bool hiddenLast : {false, true}) {
    auto projection = MLMultiArray::make(hiddenLast ? std::vector<int64_t>{1, 1, 640} : std::vector<int64_t>{1, 640, 1},
                                         MLMultiArrayDataType::float32);
    // Writing each element's own index as its value exposes swapped or skipped elements, which a
    // constant fill would hide.
    for (std::size_t i = 0; i < 640; ++i) projection->setFloat(i, static_cast<float>(i));
    auto step = TdtDecoderV3::normalizeDecoderProjection(*projection);
    EXPECT_EQ(step->shape(), (std::vector<int64_t>{1, 640, 1}));
    for (std::size_t i = 0; i < 640; ++i) ASSERT_EQ(step->floatAt(i), static_cast<float>(i));
  }
}

TEST(DecoderProjectionTest, ErrorTexts) {
  const auto f32 = MLMultiArrayDataType::float32;
  struct Case {
    std::shared_ptr<MLMultiArray> projection;
    std::shared_ptr<MLMultiArray> destination;
    std::string text;
  };
  // Some inputs break more than one rule, so the expected text also fixes the order of the checks:
  // [1, 320, 2] has neither a 640 axis nor a time axis of 1, and the hidden size is reported
  // first.
  const Case cases[] = {
      {MLMultiArray::make({1, 640}, f32), nullptr, "Invalid decoder projection rank: [1, 640]"},
      {MLMultiArray::make({2, 640, 1}, f32), nullptr, "Unsupported decoder batch dimension: 2"},
      {MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float16), nullptr,
       "Unsupported decoder projection type: float16"},
      {MLMultiArray::make({1, 320, 2}, f32), nullptr, "Decoder projection hidden size mismatch: [1, 320, 2]"},
      {MLMultiArray::make({1, 640, 2}, f32), nullptr, "Decoder projection time axis must be 1: [1, 640, 2]"},
      {MLMultiArray::make({1, 640, 1}, f32), MLMultiArray::make({1, 1, 640}, f32),
       "Prepared decoder step shape mismatch: 1x1x640"},
      {MLMultiArray::view(MLMultiArray::make({1}, f32)->dataPointer(), {1, 640, 1}, f32, {640, 0x100000000LL, 1}),
       nullptr, "Decoder projection stride exceeds supported range"},
  };
  for (const auto& c : cases) {
    expectError<ASRError>([&] { TdtDecoderV3::normalizeDecoderProjection(*c.projection, c.destination); },
                          "ASR processing failed: " + c.text);
  }
  EXPECT_EQ(shapeString(*MLMultiArray::make({1, 640, 1}, f32)), "1x640x1");
}

// MARK: - Encoder frame view

TEST(EncoderFrameViewTest, FindsTheAxesOfBothLayouts) {
  auto hiddenMajor = MLMultiArray::make({1, 1024, 188}, MLMultiArrayDataType::float32);
  // The requested length of 200 is cut to the 188 frames the array has. The view below asks for
  // 100 of 188 and gets 100.
  EncoderFrameView a(hiddenMajor, 200, 1024);
  EXPECT_EQ(a.hiddenAxis(), 1);
  EXPECT_EQ(a.timeAxis(), 2);
  EXPECT_EQ(a.count(), 188);
  EXPECT_EQ(a.timeStride(), 1);
  // In a contiguous 1 x 1024 x 188 array the next time step is the next element, while the next
  // hidden value lies a full row of 188 further on.
  EXPECT_EQ(a.hiddenStride(), 188);

  auto timeMajor = MLMultiArray::make({1, 188, 1024}, MLMultiArrayDataType::float32);
  EncoderFrameView b(timeMajor, 100, 1024);
  EXPECT_EQ(b.timeAxis(), 1);
  EXPECT_EQ(b.hiddenAxis(), 2);
  EXPECT_EQ(b.count(), 100);

  auto square = MLMultiArray::make({1, 8, 8}, MLMultiArrayDataType::float32);
  // With 8 on both axes either could be the hidden one, and the tie goes to axis 1.
  EXPECT_EQ(EncoderFrameView(square, 8, 8).hiddenAxis(), 1);
}

TEST(EncoderFrameViewTest, CopiesFramesThroughTheStrides) {
  for (bool timeMajor : {false, true}) {
    std::vector<FrameSpec> frames{{10, 1, 0.5f}, {20, 2, 0.25f}, {-1, 3, 0.0f}};
    auto output = fx::encoderOutput(frames, 16, 99, timeMajor);
    EncoderFrameView view(output, 3, 16);
    // 32 slots hold one frame of 16 values at stride 2. The fill of -1 makes it visible which
    // slots the copy wrote.
    std::vector<float> destination(32, -1.0f);
    view.copyFrame(1, destination.data(), 2);
    // The fixture puts token, duration and confidence in the first three hidden values, which
    // stride 2 spreads to slots 0, 2 and 4.
    EXPECT_EQ(destination[0], 20.0f);
    EXPECT_EQ(destination[2], 2.0f);
    EXPECT_EQ(destination[4], 0.25f);
    EXPECT_EQ(destination[1], -1.0f);  // the gaps of the destination stride stay untouched
    view.copyFrame(2, destination.data(), 1);
    // Token -1 was stored as the blank id given to the fixture, 99.
    EXPECT_EQ(destination[0], 99.0f);
  }
}

TEST(EncoderFrameViewTest, ErrorTexts) {
  const auto f32 = MLMultiArrayDataType::float32;
  struct Case {
    std::vector<int64_t> shape;
    MLMultiArrayDataType type;
    int64_t validLength;
    std::string text;
  };
  const Case cases[] = {
      {{1, 640, 188}, f32, 188, "Encoder hidden size mismatch: [1, 640, 188], expected 1024"},
      {{2, 1024, 188}, f32, 188, "Unsupported batch dimension: 2"},
      {{1024, 188}, f32, 188, "Invalid encoder output shape: [1024, 188]"},
      {{1, 1024, 188}, f32, 0, "Encoder output has no frames"},
      {{1, 1024, 188}, MLMultiArrayDataType::float16, 188, "Unsupported encoder output type: float16"},
  };
  for (const auto& c : cases) {
    expectError<ASRError>([&] { EncoderFrameView(MLMultiArray::make(c.shape, c.type), c.validLength, 1024); },
                          "ASR processing failed: " + c.text);
  }
  EncoderFrameView view(MLMultiArray::make({1, 1024, 188}, f32), 100, 1024);
  std::vector<float> destination(1024);
  // 100 is the first index past the valid length. It is refused although the array has 188 frames,
  // because those beyond the valid length do not count.
  for (int64_t index : {int64_t{100}, int64_t{-1}}) {
    expectError<ASRError>([&] { view.copyFrame(index, destination.data(), 1); },
                          "ASR processing failed: Encoder frame index out of range: " + std::to_string(index));
  }
  // 0x100000000 is 2 to the power 32, one more than an unsigned 32-bit integer can hold. The
  // refusal must come before the first write, since the second value would land far outside the
  // 1024 floats.
  expectError<ASRError>([&] { view.copyFrame(0, destination.data(), 0x100000000LL); },
                        "ASR processing failed: Destination stride exceeds supported range");
}

}  // namespace
}  // namespace sonmark
