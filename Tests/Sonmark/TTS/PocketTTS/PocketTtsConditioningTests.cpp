/*
 * Checks how the PocketTTS synthesizer fills its key/value caches from voice frames and text rows,
 * and how a flow step then advances them. The inputs carry a recognisable number in their first
 * element, and the fixture models store it in the caches, so a test can read back which input
 * landed at which position. prefillKVCache returns a state, and runFlowLMStep changes that state
 * in place, so the order of calls on one state matters. The remaining tests feed wrong sizes or
 * models with missing outputs and compare the whole error text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fixtures = testing::pockettts;
using State = PocketTtsSynthesizer::KVCacheState;

// The caches have the shape {2, 1, 512, 16, 64}, so one position spans 16 × 64 = 1024 floats.
// Position 3 is read at offset 3072, in the first of the two halves.
float slot(const State& state, int layer, int position) {
  return state.caches[layer]->float32Pointer()[static_cast<std::size_t>(position) * 16 * 64];
}

// One text embedding of the required 1024 values, recognisable by its first.
std::vector<float> row(float first) {
  std::vector<float> values(1024, 0.0f);
  values[0] = first;
  return values;
}

// Frame f starts at offset f × 1024 and is marked 100 + f, so voice(2) holds 100 at offset 0 and
// 101 at offset 1024. The count must not be negative, because the cast would turn it into a huge
// size; the test of a negative length sets promptLength afterwards.
PocketTtsVoiceData voice(int frames) {
  PocketTtsVoiceData data;
  data.promptLength = frames;
  data.audioPrompt.assign(static_cast<std::size_t>(frames) * 1024, 0.0f);
  for (int f = 0; f < frames; ++f) data.audioPrompt[static_cast<std::size_t>(f) * 1024] = 100.0f + f;
  return data;
}

// All 32 values are NaN; the fixture step's transformer output shows 0 for them.
std::shared_ptr<MLMultiArray> nanSequence() {
  auto array = MLMultiArray::make({1, 1, 32}, MLMultiArrayDataType::float32);
  array->resetData(std::nan(""));
  return array;
}

// Sets the first value, which the fixture step returns as the EOS logit of its first step.
std::shared_ptr<MLMultiArray> bos(float first) {
  auto array = MLMultiArray::make({32}, MLMultiArrayDataType::float32);
  array->float32Pointer()[0] = first;
  return array;
}

class ConditioningTest : public ::testing::Test {
 protected:
  std::shared_ptr<MLModel> cond = testing::loadFixtureModel(fixtures::condStepFixture());
  std::shared_ptr<MLModel> step = testing::loadFixtureModel(fixtures::flowlmStepFixture());
  testing::ScopedLogCapture log;
};

TEST_F(ConditioningTest, PromptFramesThenTextRowsOneCallEach) {
  // Two frames and three rows take five positions, voice first: 100, 101, 7, 8, 9. The sixth slot
  // is compared with 0 to show that no further position was written.
  const auto state = PocketTtsSynthesizer::prefillKVCache(voice(2), {row(7), row(8), row(9)}, *cond);
  ASSERT_EQ(state.caches.size(), 6u);
  for (int layer = 0; layer < 6; ++layer) {
    EXPECT_EQ(state.positions[layer]->floatAt(0), 5.0f);
    const float expected[] = {100, 101, 7, 8, 9, 0};
    for (int p = 0; p < 6; ++p) EXPECT_EQ(slot(state, layer, p), expected[p]) << layer << " " << p;
  }
  EXPECT_TRUE(log.sink().contains("KV cache prefilled to position 5"));
}

// With no frames and no rows the position stays 0, the caches still have their full shape, and the
// closing log line is written all the same.
TEST_F(ConditioningTest, NothingToConditionGivesTheEmptyState) {
  const auto state = PocketTtsSynthesizer::prefillKVCache(voice(0), {}, *cond);
  EXPECT_EQ(state.positions[0]->floatAt(0), 0.0f);
  EXPECT_EQ(state.caches[0]->shape(), (std::vector<int64_t>{2, 1, 512, 16, 64}));
  EXPECT_TRUE(log.sink().contains("KV cache prefilled to position 0"));
}

TEST_F(ConditioningTest, ShortVoiceDataIsRefusedBeforeAnyCall) {
  auto shortVoice = voice(2);
  // One value short of 2 × 1024 = 2048.
  shortVoice.audioPrompt.resize(2047);
  testing::expectError<PocketTTSError>([&] { PocketTtsSynthesizer::prefillKVCache(shortVoice, {}, *cond); },
                                       "Processing failed: Voice prompt holds 2047 values; expected 2 × 1024");
  // Starts from an empty prompt and changes just the length, so the size and the declared count
  // disagree.
  auto negative = voice(0);
  negative.promptLength = -1;
  testing::expectError<PocketTTSError>([&] { PocketTtsSynthesizer::prefillKVCache(negative, {}, *cond); },
                                       "Processing failed: Voice prompt holds 0 values; expected -1 × 1024");
  // The voice and row 0 are valid here, so the message must come from the second row, which the
  // text counts from zero as row 1.
  testing::expectError<PocketTTSError>(
      [&] { PocketTtsSynthesizer::prefillKVCache(voice(1), {row(1), std::vector<float>(1000)}, *cond); },
      "Processing failed: Text embedding row 1 holds 1000 values; expected 1024");
  // The log line comes at the end of a successful prefill, so its absence shows that none of the
  // three calls got that far.
  EXPECT_FALSE(log.sink().contains("KV cache prefilled"));
}

TEST_F(ConditioningTest, FlowStepsAdvanceAndRaiseTheEosLogit) {
  // One frame and one row leave the position at 2, so the first flow step brings it to 3.
  auto state = PocketTtsSynthesizer::prefillKVCache(voice(1), {row(3)}, *cond);
  const auto bosEmb = bos(-4.5f);
  auto first = PocketTtsSynthesizer::runFlowLMStep(nanSequence(), bosEmb, state, *step);
  EXPECT_EQ(first.eosLogit, -4.5f);
  EXPECT_EQ(first.transformerOut->floatAt(0), 0.0f);  // NaN sequence
  EXPECT_EQ(state.positions[5]->floatAt(0), 3.0f);

  auto sequence = MLMultiArray::make({1, 1, 32}, MLMultiArrayDataType::float32);
  sequence->float32Pointer()[0] = 0.25f;
  const auto second = PocketTtsSynthesizer::runFlowLMStep(sequence, bosEmb, state, *step);
  // The logit rises by one with each step from the first bos value: -4.5, then -3.5. Element 32 of
  // the transformer output carries the same step count, 1 on the second step.
  EXPECT_EQ(second.eosLogit, -3.5f);
  EXPECT_EQ(second.transformerOut->floatAt(0), 0.25f);
  EXPECT_EQ(second.transformerOut->floatAt(32), 1.0f);
  // The caches are the arrays the step returned, of their own: the module wrote into the cache
  // that went in and gave it back, and writing into that array afterwards does not reach them.
  const auto before = state.caches[5];
  PocketTtsSynthesizer::runFlowLMStep(sequence, bosEmb, state, *step);
  EXPECT_NE(state.caches[5], before);
  // The last cache element counts the steps taken, and this was the third. It is read again after
  // the old array is overwritten with -7, which would show through if the two shared storage.
  EXPECT_EQ(state.caches[5]->floatAt(state.caches[5]->count() - 1), 3.0f);
  before->setFloat(before->count() - 1, -7.0f);
  EXPECT_EQ(state.caches[5]->floatAt(state.caches[5]->count() - 1), 3.0f);
}

// NaN becomes 0, the infinities become the largest finite values of their sign, and 0.25 passes
// unchanged. An exact comparison is enough, since a NaN that slipped through would not equal
// anything.
TEST_F(ConditioningTest, NonFiniteSequenceValuesReachTheTransformerAsFiniteOnes) {
  auto state = PocketTtsSynthesizer::emptyKVCacheState();
  auto sequence = MLMultiArray::make({1, 1, 32}, MLMultiArrayDataType::float32);
  const float largest = std::numeric_limits<float>::max();
  const float values[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          0.25f};
  std::copy(std::begin(values), std::end(values), sequence->float32Pointer());
  const auto result = PocketTtsSynthesizer::runFlowLMStep(sequence, bos(0.0f), state, *step);
  const float expected[] = {0.0f, largest, -largest, 0.25f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(result.transformerOut->floatAt(i), expected[i]) << i;
}

// Each case loads a model that leaves out one output and expects the error to name what is
// missing. The flag chooses between the conditioning model and the flow step model.
TEST_F(ConditioningTest, MissingOutputsAreNamed) {
  struct Case {
    bool flowStep;
    std::string output;
    std::string text;
  };
  const Case cases[] = {
      {false, "new_cache_1_internal_tensor_assign_2", "Missing cond_step cache output: new_cache_1_internal_tensor_assign_2"},
      {false, "var_2365", "Missing cond_step position output: var_2365"},
      {true, "input", "Missing flowlm_step transformer output"},
      {true, "var_2582", "Missing flowlm_step EOS logit"},
      {true, "new_cache_internal_tensor_assign_2", "Missing flowlm_step cache output: new_cache_internal_tensor_assign_2"},
      {true, "var_458", "Missing flowlm_step position output: var_458"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    if (!c.flowStep) {
      const auto broken = testing::loadFixtureModel(fixtures::condStepFixture({.omitOutput = c.output}));
      // One voice frame is needed here: with nothing to condition, the model would not be called
      // and the missing output would go unnoticed.
      testing::expectError<PocketTTSError>([&] { PocketTtsSynthesizer::prefillKVCache(voice(1), {}, *broken); },
                                           "Processing failed: " + c.text);
      continue;
    }
    const auto broken = testing::loadFixtureModel(fixtures::flowlmStepFixture({.omitOutput = c.output}));
    // A new state for each case keeps whatever a failed step left behind out of the next one.
    auto state = PocketTtsSynthesizer::emptyKVCacheState();
    testing::expectError<PocketTTSError>(
        [&] { PocketTtsSynthesizer::runFlowLMStep(nanSequence(), bos(0.0f), state, *broken); },
        "Processing failed: " + c.text);
  }

  // Outputs present but too short to read.
  const std::pair<int64_t, int64_t> shortCases[] = {{1000, 1}, {1024, 0}};
  // Matches shortCases by index. A width of 1000 is below the 1024 needed, so the transformer
  // output is reported. In the second case the width is right and there are zero logits, so the
  // EOS logit is reported.
  const std::string shortTexts[] = {"Missing flowlm_step transformer output", "Missing flowlm_step EOS logit"};
  for (int i = 0; i < 2; ++i) {
    auto shortModel = fixtures::flowlmStepFixture();
    const auto [width, logits] = shortCases[i];
    shortModel.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"input": torch.zeros([1, 1, )" + std::to_string(width) + R"(]), "var_2582": torch.zeros([)" +
                        std::to_string(logits) + "])}\n";
    shortModel.description.outputs[0].multiArrayConstraint->shape = {1, 1, width};
    shortModel.description.outputs[1].multiArrayConstraint->shape = {logits};
    // The replaced source returns just two outputs, so the others may be absent. The expected
    // errors also show that these two are checked before the cache and position outputs.
    for (auto& output : shortModel.description.outputs) output.isOptional = true;
    const auto shortStep = testing::loadFixtureModel(shortModel);
    auto state = PocketTtsSynthesizer::emptyKVCacheState();
    testing::expectError<PocketTTSError>(
        [&] { PocketTtsSynthesizer::runFlowLMStep(nanSequence(), bos(0.0f), state, *shortStep); },
        "Processing failed: " + shortTexts[i]);
  }
}

}  // namespace
}  // namespace sonmark
