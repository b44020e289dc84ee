/*
 * Checks the path of a chunk from raw samples to encoder output, one step per test: pre-emphasis,
 * padded chunk inputs, half-precision packing, contiguous copies and the encoder stage. The early
 * tests call plain functions on literal data and a manifest decoded from JSON text, so they need
 * no files. The last two load a small model bundle from a temporary folder and chain
 * buildChunkInputs into runEncoderStage. Variants of the stage are reached by copying the loaded
 * models and altering the copy, so each case starts from an unchanged bundle.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "CohereTestSupport.h"
#include "Sonmark/ASR/Cohere/CohereEncoderStage.h"
#include "Sonmark/Platform/Float16.h"
#include "Support/TestEnvironment.h"

namespace fs = std::filesystem;
using namespace sonmark;
using namespace sonmark::cohere;
namespace fixture = sonmark::testing::cohere;

namespace {

// Reads through floatAt, so float64 and float16 arrays can be compared with plain float lists as
// well.
std::vector<float> valuesOf(const MLMultiArray& array) {
  std::vector<float> values(array.count());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = array.floatAt(i);
  return values;
}

CohereTranscribeAsrManifest fixtureManifest() {
  return CohereTranscribeAsrManifest::decode(fixture::makeBundle().manifest.dump());
}

}  // namespace

// Each sample loses coefficient times its unfiltered predecessor: {1, 2, 4} at 0.5 gives 1, 2 -
// 0.5 = 1.5 and 4 - 1 = 3. Filtering forwards over already changed values would give 3.25 at the
// end. Samples past rawLength become 0, and a rawLength beyond the vector acts as its size.
TEST(CohereStageTests, PreEmphasis) {
  struct Case {
    std::vector<float> samples;
    int64_t rawLength;
    float coefficient;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1}, 3, 0.97f, {1, 1 - 0.97f, 1 - 0.97f}},
      {{1, 1, 1}, 2, 0.97f, {1, 1 - 0.97f, 0}},
      {{1, 2, 4}, 3, 0.0f, {1, 2, 4}},
      {{1, 2, 4}, 0, 0.97f, {1, 2, 4}},  // nothing to do, nothing zeroed
      {{1, 2, 4}, 9, 0.5f, {1, 1.5f, 3}},
      {{}, 3, 0.97f, {}},
  };
  // A copy on purpose: applyPreemphasis works in place and the table is const.
  for (auto c : cases) {
    applyPreemphasis(c.samples, c.rawLength, c.coefficient);
    EXPECT_EQ(c.samples, c.expected);
  }
}

TEST(CohereStageTests, ChunkInputsArePaddedAndPreEmphasised) {
  auto manifest = fixtureManifest();
  std::vector<float> samples(3000, 1.0f);
  // This is the first sample of the chunk tested below, so finding 2 at index 0 shows that the
  // copy begins at the chunk's start.
  samples[1000] = 2.0f;

  // "preemph": 0 leaves the samples as they are.
  auto inputs = buildChunkInputs({1000, 2000}, samples, manifest);
  const auto audio = inputs->multiArray("audio");
  const auto length = inputs->multiArray("audio_length");
  ASSERT_TRUE(audio && length);
  EXPECT_EQ(audio->shape(), (std::vector<int64_t>{1, 16000}));
  EXPECT_EQ(audio->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(length->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(length->shape(), std::vector<int64_t>{1});
  // The length input carries the 1000 real samples, not the padded 16000.
  EXPECT_EQ(length->int32At(0), 1000);
  auto values = valuesOf(*audio);
  EXPECT_EQ(values[0], 2.0f);
  EXPECT_EQ(values[999], 1.0f);
  // The recording still holds ones after sample 2000, so zeros here mean that the copy stopped at
  // the chunk's end.
  EXPECT_TRUE(std::all_of(values.begin() + 1000, values.end(), [](float v) { return v == 0.0f; }));

  // Without "preemph" the coefficient is 0.97.
  manifest.preemph.reset();
  values = valuesOf(*buildChunkInputs({1000, 2000}, samples, manifest)->multiArray("audio"));
  // The first sample stays 2 because a chunk has no predecessor; using sample 999 of the recording
  // would give 2 - 0.97 = 1.03.
  EXPECT_EQ(values[0], 2.0f);
  EXPECT_FLOAT_EQ(values[1], 1.0f - 0.97f * 2.0f);
  EXPECT_FLOAT_EQ(values[2], 1.0f - 0.97f);
  // The filter has to stop at the real length. Run into the padding, it would leave 0 - 0.97 here.
  EXPECT_EQ(values[1000], 0.0f);

  // One sample more than the 16000 the input holds is refused rather than cut, and so is a range
  // that ends past the recording.
  EXPECT_THROW(buildChunkInputs({0, 16001}, std::vector<float>(16001), manifest), std::invalid_argument);
  EXPECT_THROW(buildChunkInputs({10, 20}, std::vector<float>(15), manifest), std::invalid_argument);
}

// Half precision has steps of 2^-10 just above 1, so odd multiples of 2^-11 are ties. 1 + 5 *
// 2^-11 is 2.5 steps and goes to 3, where rounding to even would give 2. The same rule turns
// 2^-25, half the smallest subnormal, into 1. 65520 lies halfway past the largest finite value and
// becomes infinity, tiny negatives keep their sign, and NaN gets the bits of positive infinity.
TEST(CohereStageTests, Float16BitPattern) {
  struct Case {
    float value;
    uint16_t bits;
  };
  const std::vector<Case> cases = {
      {1.0f, 0x3C00},
      {1.0f + std::ldexp(1.0f, -11), 0x3C01},  // a tie, rounded up
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // a tie, rounded up (to even would be the same)
      {1.0f + 5 * std::ldexp(1.0f, -11), 0x3C03},  // a tie, rounded away from zero, not to even
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {-1e9f, 0xFC00},
      {std::ldexp(1.0f, -25), 0x0001},
      {std::ldexp(1.0f, -26), 0x0000},
      {-std::ldexp(1.0f, -30), 0x8000},
      {std::ldexp(1.0f, -14), 0x0400},
      {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -25), 0x0400},  // subnormal carried into the smallest normal
      {std::nanf(""), 0x7C00},
      {-INFINITY, 0xFC00},
      {0.0f, 0x0000},
      {1.9999999f, 0x4000},  // mantissa rounding into the next exponent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float16BitPattern(c.value), c.bits) << c.value;
  }
  const auto array = makeFloat16Array({1, 3}, std::vector<float>{1.0f, -1e9f, 0.5f});
  EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float16);
  // -1e9 is out of range for half precision and is stored as negative infinity.
  EXPECT_EQ(array->float16Pointer()[1], 0xFC00);
  EXPECT_EQ(halfBitsToFloat(array->float16Pointer()[2]), 0.5f);
  EXPECT_THROW(makeFloatArray({2, 2}, std::vector<float>{1, 2, 3}), std::invalid_argument);
}

TEST(CohereStageTests, ToContiguous) {
  // [1, 4, 2] with strides [8, 1, 4]: element (0, i, j) sits at i + 4 j.
  std::vector<float> storage(8);
  // Each value equals its offset in storage, so the expected list below can be read as offsets:
  // row i holds i and i + 4.
  for (int i = 0; i < 8; ++i) storage[static_cast<std::size_t>(i)] = static_cast<float>(i);
  const auto strided = MLMultiArray::view(storage.data(), {1, 4, 2}, MLMultiArrayDataType::float32, {8, 1, 4});
  const auto copy = toContiguous(strided);
  // These compare pointers. A strided array yields a new one, while the row-major and scalar
  // arrays below come back as the same object, so a caller can't count on getting a separate copy.
  EXPECT_NE(copy, strided);
  EXPECT_TRUE(copy->isContiguous());
  EXPECT_EQ(valuesOf(*copy), (std::vector<float>{0, 4, 1, 5, 2, 6, 3, 7}));

  const auto rowMajor = MLMultiArray::view(storage.data(), {1, 4, 2}, MLMultiArrayDataType::float32, {8, 2, 1});
  EXPECT_EQ(toContiguous(rowMajor), rowMajor);
  const auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::float32);
  EXPECT_EQ(toContiguous(scalar), scalar);

  // Rows with a unit last stride are copied as blocks; padded rows are dropped.
  std::vector<double> padded(3 * 4, 0.0);
  // The fourth value of each row stays 0 and would show up in the result if the padding were
  // copied.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) padded[static_cast<std::size_t>(i * 4 + j)] = 10.0 * i + j;
  }
  const auto doubles = MLMultiArray::view(padded.data(), {1, 3, 3}, MLMultiArrayDataType::float64, {12, 4, 1});
  EXPECT_EQ(valuesOf(*toContiguous(doubles)), (std::vector<float>{0, 1, 2, 10, 11, 12, 20, 21, 22}));

  // Another rank is copied element by element.
  std::vector<uint16_t> halves = {0x3C00, 0x4000, 0x4200, 0x4400};
  // Element (i, j) sits at i + 2 j, so the stored 1, 2, 3, 4 read row by row as 1, 3, 2, 4.
  const auto transposed = MLMultiArray::view(halves.data(), {2, 2}, MLMultiArrayDataType::float16, {1, 2});
  const auto halfCopy = toContiguous(transposed);
  EXPECT_EQ(halfCopy->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(valuesOf(*halfCopy), (std::vector<float>{1, 3, 2, 4}));
}

TEST(CohereStageTests, EncoderStageOfAChunk) {
  sonmark::testing::ScopedTestEnvironment environment;
  const auto models = fixture::loadBundle(environment.root());
  const auto samples = fixture::tone(0.4f, 16000);

  // The frame count is audio_length / 2000, rounded half away from zero and held to 1 … 8.
  struct Case {
    int64_t length;
    int64_t frames;
  };
  // 400 / 2000 = 0.2 rounds to 0 and is raised to 1; 5000 gives 2.5 and so 3, where rounding to
  // even would give 2; 12999 gives 6.4995 and so 6.
  for (const auto& [length, frames] : {Case{400, 1}, Case{1000, 1}, Case{5000, 3}, Case{12999, 6}, Case{16000, 8}}) {
    const auto output = runEncoderStage(*buildChunkInputs({0, length}, samples, models.manifest), models);
    EXPECT_EQ(output.encoderValid, frames) << length;
    ASSERT_TRUE(output.crossK && output.crossV);
    EXPECT_NEAR(output.encoderHidden->floatAt(0), 0.4f, 1e-3);
    EXPECT_NEAR(output.crossK->floatAt(5), 0.4f, 1e-3);
    EXPECT_GT(output.crossKVms, 0.0);
  }
  auto capped = models;
  capped.manifest.maxEncoderFrames = 5;
  // The full chunk would give 8 frames, but the manifest's limit of 5 wins.
  EXPECT_EQ(runEncoderStage(*buildChunkInputs({0, 16000}, samples, capped.manifest), capped).encoderValid, 5);

  // A projector without output names gives no cross keys; the time is still reported.
  auto unnamed = models;
  unnamed.manifest.crossKVProjector->outputs.clear();
  unnamed.manifest.crossKVProjector->crossKOutput.reset();
  unnamed.manifest.crossKVProjector->crossVOutput.reset();
  auto output = runEncoderStage(*buildChunkInputs({0, 1000}, samples, unnamed.manifest), unnamed);
  EXPECT_FALSE(output.crossK || output.crossV);
  EXPECT_GT(output.crossKVms, 0.0);
  // Named by the explicit keys, the list does not matter.
  unnamed.manifest.crossKVProjector->crossVOutput = "cross_v";
  // Each cross output is looked up by itself, so naming V alone leaves K empty without an error.
  output = runEncoderStage(*buildChunkInputs({0, 1000}, samples, unnamed.manifest), unnamed);
  EXPECT_FALSE(output.crossK);
  EXPECT_TRUE(output.crossV);

  // Without a projector the stage ends after the encoder.
  auto plain = models;
  // The manifest copy still describes a projector; dropping the loaded model is enough to skip the
  // step, and the time stays exactly 0.
  plain.crossKVProjector.reset();
  output = runEncoderStage(*buildChunkInputs({0, 1000}, samples, plain.manifest), plain);
  EXPECT_FALSE(output.crossK);
  EXPECT_EQ(output.crossKVms, 0.0);

  auto missing = models;
  missing.manifest.frontend.outputs[1] = "nothing";
  EXPECT_EQ(fixture::errorText([&] { runEncoderStage(*buildChunkInputs({0, 1000}, samples, missing.manifest), missing); }),
            "Invalid Cohere model output: Frontend outputs missing");
  // Starting again from the loaded models restores the frontend names; otherwise the frontend
  // error would come first and hide this one.
  missing = models;
  missing.manifest.encoder.outputs[0] = "nothing";
  EXPECT_EQ(fixture::errorText([&] { runEncoderStage(*buildChunkInputs({0, 1000}, samples, missing.manifest), missing); }),
            "Invalid Cohere model output: Encoder outputs missing");
}

// The encoder here returns a length array of shape [1, 0]. It is present but has no element to
// read, so the stage must check the count before taking the first value.
TEST(CohereStageTests, EmptyFrameCountIsAnInvalidOutput) {
  sonmark::testing::ScopedTestEnvironment environment;
  auto bundle = fixture::makeBundle({.crossKV = false, .cachedDecoder = false});
  bundle.encoder.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    level = inputs["input_features"].max().reshape(1, 1, 1)
    return {"encoder_hidden_states": level.expand(1, 8, 4).contiguous(), "encoder_length": torch.zeros(1, 0)}
)";
  // The declared shape is changed along with the source above so that both describe the same empty
  // array.
  bundle.encoder.description.outputs[1] = sonmark::testing::arrayFeature("encoder_length", MLMultiArrayDataType::float32, {1, 0});
  fixture::writeBundle(environment.root() / "bundle", bundle);
  const auto models = CohereTranscribeAsrModels::load(environment.root() / "bundle", MLComputeUnits::cpuOnly);
  const auto samples = fixture::tone(0.4f, 1000);
  EXPECT_EQ(fixture::errorText([&] { runEncoderStage(*buildChunkInputs({0, 1000}, samples, models.manifest), models); }),
            "Invalid Cohere model output: Encoder frame count is empty");
}
