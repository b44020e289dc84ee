#include <gtest/gtest.h>

#include "CohereTestSupport.h"
#include "Sonmark/ASR/Cohere/CohereGreedyDecoders.h"
#include "Support/TestEnvironment.h"

namespace fs = std::filesystem;
using namespace sonmark;
using namespace sonmark::cohere;
namespace fixture = sonmark::testing::cohere;

namespace {

using Tokens = std::vector<int32_t>;
constexpr int32_t kEos = static_cast<int32_t>(fixture::kEosId);
constexpr int32_t kEmo = static_cast<int32_t>(fixture::kEmoId);
constexpr int32_t kBeta = 7;

class CohereDecoderTests : public ::testing::Test {
 protected:
  // The encoder stage and the frontend inputs of one second of tone at `peak`.
  struct Chunk {
    std::shared_ptr<MLDictionaryFeatureProvider> inputs;
    CohereTranscribeEncoderStageOutput stage;
  };
  Chunk chunk(const CohereTranscribeAsrModels& models, float peak) {
    const auto samples = fixture::tone(peak, 16000);
    Chunk result{buildChunkInputs({0, 16000}, samples, models.manifest), {}};
    result.stage = runEncoderStage(*result.inputs, models);
    return result;
  }

  sonmark::testing::ScopedTestEnvironment environment_;
};

}  // namespace

TEST_F(CohereDecoderTests, BothDecodersSayTheChunksWord) {
  for (const bool half : {false, true}) {
    const auto models = fixture::loadBundle(environment_.root(), {.half = half}, half ? "half" : "single");
    const auto beta = chunk(models, 0.4f);
    const Tokens expected = {2, 3, 4, 5, kEmo, kBeta, kEos};
    EXPECT_EQ(runCachedDecoderOnly(beta.stage, models, std::nullopt, std::nullopt), expected) << half;
    EXPECT_EQ(runFullSequencePipeline(*beta.inputs, models, std::nullopt, std::nullopt), expected) << half;

    // Silence says the end token first: the prompt and the end token after exactly 4 calls.
    const auto silence = chunk(models, 0.0f);
    EXPECT_EQ(runCachedDecoderOnly(silence.stage, models, std::nullopt, std::nullopt), (Tokens{2, 3, 4, 5, kEos}));
    EXPECT_EQ(runFullSequencePipeline(*silence.inputs, models, std::nullopt, std::nullopt), (Tokens{2, 3, 4, 5, kEos}));
  }
}

TEST_F(CohereDecoderTests, BudgetsPromptsAndLimits) {
  const auto models = fixture::loadBundle(environment_.root());
  const auto beta = chunk(models, 0.4f);
  // Budget 1 after 4 prompt tokens: 4 calls (the cache's fourth row yields "<|emo|>"), 5 tokens.
  EXPECT_EQ(runCachedDecoderOnly(beta.stage, models, 1, std::nullopt), (Tokens{2, 3, 4, 5, kEmo}));
  EXPECT_EQ(runFullSequencePipeline(*beta.inputs, models, 1, std::nullopt), (Tokens{2, 3, 4, 5, kEmo}));
  EXPECT_EQ(runFullSequencePipeline(*beta.inputs, models, 0, std::nullopt), (Tokens{2, 3, 4, 5}));
  // The caller's prompt replaces the manifest's; a shorter prompt reaches the word's row later.
  EXPECT_EQ(runCachedDecoderOnly(beta.stage, models, 3, std::vector<int64_t>{9, 9, 9, 9}), (Tokens{9, 9, 9, 9, kEmo, kBeta, kEos}));
  EXPECT_EQ(runCachedDecoderOnly(beta.stage, models, 3, std::vector<int64_t>{9, 9}), (Tokens{9, 9, kEos}));

  // Prompts the decoders cannot hold are refused.
  const std::vector<int64_t> tooLong(33, 2);
  EXPECT_EQ(fixture::errorText([&] { runCachedDecoderOnly(beta.stage, models, std::nullopt, tooLong); }),
            "Cohere generation failed: Prompt longer than decoder capacity");
  EXPECT_EQ(fixture::errorText([&] { runFullSequencePipeline(*beta.inputs, models, std::nullopt, tooLong); }),
            "Cohere generation failed: Prompt longer than decoder capacity");
  EXPECT_EQ(fixture::errorText([&] { runFullSequencePipeline(*beta.inputs, models, std::nullopt, std::vector<int64_t>{}); }),
            "Cohere generation failed: Prompt is empty");
  // A prompt that fills the decoder is decoded: one token from its last row, then the limit.
  const std::vector<int64_t> full(32, 2);
  EXPECT_EQ(runCachedDecoderOnly(beta.stage, models, 5, full).size(), 33u);
  EXPECT_EQ(runFullSequencePipeline(*beta.inputs, models, 5, full).size(), 32u);

  // An empty prompt feeds token 0 at step 0 and generates at most the budget - 1 tokens.
  auto endless = fixture::loadBundle(environment_.root(), {.eos = false}, "endless");
  const auto beta2 = chunk(endless, 0.4f);
  EXPECT_EQ(runCachedDecoderOnly(beta2.stage, endless, 5, std::vector<int64_t>{}), (Tokens{kEos, kEos, kEos, kEmo}));
  // Without an end token only the budget stops decoding.
  EXPECT_EQ(runCachedDecoderOnly(beta2.stage, endless, 4, std::nullopt), (Tokens{2, 3, 4, 5, kEmo, kBeta, kEos, kEos}));
  EXPECT_EQ(runFullSequencePipeline(*beta2.inputs, endless, 4, std::nullopt), (Tokens{2, 3, 4, 5, kEmo, kBeta, kEos, kEos}));

  // Without a complete cached decoder the cached decoding is unavailable.
  auto incomplete = models;
  incomplete.manifest.decoderCached->cacheVOutput.reset();
  EXPECT_EQ(fixture::errorText([&] { runCachedDecoderOnly(beta.stage, incomplete, std::nullopt, std::nullopt); }),
            "Cohere generation failed: Cached decoder is unavailable");
}

TEST_F(CohereDecoderTests, LengthLimitWithoutEndToken) {
  const auto models = fixture::loadBundle(environment_.root(), {.decoderMaxLen = 448, .eos = false});
  const auto beta = chunk(models, 0.4f);
  // The last cached call uses step 447: 445 tokens after the prompt. The full decoder stops when
  // the position reaches 448: 444.
  EXPECT_EQ(runCachedDecoderOnly(beta.stage, models, 1000, std::nullopt).size(), 4u + 445u);
  EXPECT_EQ(runFullSequencePipeline(*beta.inputs, models, 1000, std::nullopt).size(), 4u + 444u);
}

TEST_F(CohereDecoderTests, FullSequenceFillerIsThePadIdElseZero) {
  // The fixture's full decoder names no token when an unfilled position holds another id than expected.
  for (const auto& pad : {std::optional<int64_t>{}, std::optional<int64_t>{12}}) {
    const auto models = fixture::loadBundle(environment_.root(), {.pad = pad}, pad ? "pad" : "nopad");
    EXPECT_EQ(runFullSequencePipeline(*chunk(models, 0.2f).inputs, models, std::nullopt, std::nullopt),
              (Tokens{2, 3, 4, 5, kEmo, 6, kEos}));
  }
}

TEST_F(CohereDecoderTests, CachedInputsFoundByIndexUnderOtherNames) {
  const auto models =
      fixture::loadBundle(environment_.root(), {.crossKV = false, .renamedCachedInputs = true});
  EXPECT_EQ(models.manifest.decoderCached->inputs,
            (std::vector<std::string>{"enc", "tok", "kc", "vc", "pos", "xmask"}));
  const auto gamma = chunk(models, 0.6f);
  EXPECT_FALSE(gamma.stage.crossK);
  EXPECT_EQ(runCachedDecoderOnly(gamma.stage, models, std::nullopt, std::nullopt), (Tokens{2, 3, 4, 5, kEmo, 8, kEos}));
}

TEST(CohereDecoderArrays, CrossAttentionMask) {
  struct Case {
    int64_t valid;
    int64_t total;
    std::size_t zeros;
  };
  for (const auto& [valid, total, zeros] : {Case{10, 376, 10}, Case{500, 376, 376}, Case{0, 8, 0}, Case{-3, 8, 0}}) {
    for (const bool half : {false, true}) {
      const auto mask = makeCrossAttentionMask(valid, total, half);
      EXPECT_EQ(mask->shape(), (std::vector<int64_t>{1, 1, 1, total}));
      EXPECT_EQ(mask->dataType(), half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
      for (std::size_t i = 0; i < mask->count(); ++i) {
        if (i < zeros) {
          ASSERT_EQ(mask->floatAt(i), 0.0f);
        } else if (half) {
          ASSERT_EQ(mask->float16Pointer()[i], 0xFC00);  // -inf
        } else {
          ASSERT_EQ(mask->floatAt(i), -1e9f);
        }
      }
    }
  }
}

TEST(CohereDecoderArrays, ArgMax) {
  EXPECT_EQ(argmax1D(*makeFloatArray({4}, std::vector<float>{0.5f, 2.0f, 2.0f, -1.0f})), 1);
  EXPECT_EQ(argmax1D(*makeFloat16Array({1, 3}, std::vector<float>{-1.0f, 3.0f, 2.0f})), 1);
  EXPECT_EQ(argmax1D(*MLMultiArray::make({1, 0}, MLMultiArrayDataType::float32)), 0);

  // logits [1, 3, 4]: row 1 peaks at 2, read through the strides.
  std::vector<float> values(12, 0.0f);
  values[1 * 4 + 2] = 5.0f;
  values[1 * 4 + 3] = 5.0f;
  const auto logits = makeFloatArray({1, 3, 4}, values);
  EXPECT_EQ(argmaxSlice(*logits, 1, 4), 2);
  EXPECT_EQ(argmaxSlice(*logits, 1, 3), 2);
  EXPECT_EQ(argmaxSlice(*logits, 0, 4), 0);
  // Logits too small for what is read are an invalid output.
  for (const auto& [array, index, vocab] :
       std::vector<std::tuple<std::shared_ptr<MLMultiArray>, int64_t, int64_t>>{
           {logits, 1, 5}, {logits, 3, 4}, {logits, -1, 4}, {makeFloatArray({3, 4}, values), 1, 4},
           {MLMultiArray::make({0, 3, 4}, MLMultiArrayDataType::float32), 1, 4}}) {
    const auto read = [&array = array, index = index, vocab = vocab] { argmaxSlice(*array, index, vocab); };
    EXPECT_EQ(fixture::errorText(read).rfind("Invalid Cohere model output: ", 0), 0u);
  }
}
