/*
 * Checks the seeded random generator, the uniform and Gaussian values drawn from it, and the Euler
 * integration that turns scaled noise into a latent of 32 values. The decoder tests run a second
 * generator with the same seed beside the one passed in and rebuild the expected result from it.
 * Comparing the two generators afterwards shows whether the decoder drew exactly as many values as
 * expected. A fixture model with a simple, known velocity makes the sums easy to follow.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stdexcept>

#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"

namespace sonmark {
namespace {

namespace fixtures = testing::pockettts;

// Values computed once with an independent implementation of the generator.
TEST(SeededRNGTest, KnownOutputs) {
  SeededRNG zero(0);
  EXPECT_EQ(zero.next(), 0x99ec5f36cb75f2b4ull);
  EXPECT_EQ(zero.next(), 0xbf6e1f784956452aull);
  EXPECT_EQ(zero.next(), 0x1a5f849d4933e6e0ull);
  SeededRNG answer(42);
  EXPECT_EQ(answer.next(), 0x15780b2e0c2ec716ull);
  EXPECT_EQ(answer.next(), 0x6104d9866d113a7eull);
  EXPECT_EQ(answer.next(), 0xae17533239e499a1ull);

  SeededRNG a(7), b(7);
  // Equality compares the generators' state, so equal seeds must still agree after the same number
  // of draws.
  for (int i = 0; i < 100; ++i) a.next(), b.next();
  EXPECT_EQ(a, b);
}

TEST(SeededRNGTest, UniformsAndGaussians) {
  SeededRNG rng(42);
  // Hexadecimal literals give the exact binary value, so these can be compared without a
  // tolerance.
  EXPECT_EQ(PocketTtsNoise::uniform(rng), 0x1.85d8ep-5f);
  EXPECT_EQ(PocketTtsNoise::uniform(rng), 0x1.b444e8p-2f);
  EXPECT_EQ(PocketTtsNoise::uniform(rng), 0x1.cf24c8p-3f);
  EXPECT_EQ(PocketTtsNoise::uniform(rng), 0x1.d9bp-7f);

  // libm may differ from the reference by one unit in the last place.
  const auto withinOneUlp = [](float actual, float expected) {
    // Floats of the same sign that lie next to each other have bit patterns that differ by one, so
    // the integer difference counts units in the last place. Widening to long long keeps the
    // subtraction from overflowing when the signs differ.
    const auto distance = std::abs(static_cast<long long>(std::bit_cast<int32_t>(actual)) -
                                   static_cast<long long>(std::bit_cast<int32_t>(expected)));
    EXPECT_LE(distance, 1) << actual << " vs " << expected;
  };
  SeededRNG gaussians(42);
  // Each Gaussian follows sqrt(-2 ln u1) · cos(2π u2). The first takes the first two uniforms
  // above, about 0.0476 and 0.4260: 2.468 × -0.894 is about -2.206.
  withinOneUlp(PocketTtsNoise::gaussian(gaussians), -0x1.1a6414p+1f);
  withinOneUlp(PocketTtsNoise::gaussian(gaussians), 0x1.b79906p+0f);
  withinOneUlp(PocketTtsNoise::gaussian(gaussians), 0x1.f681b4p-2f);

  // u1 = 0 takes the logarithm of the smallest subnormal, about -103.28.
  const ScopedSubnormals subnormals;
  // The result is sqrt(2 × 103.28), about 14.372, times a cosine of 1. If subnormals were flushed
  // to zero, the logarithm would be minus infinity and the value would not be finite, hence the
  // scope guard.
  const float edge = PocketTtsNoise::gaussian(0.0f, 0.0f);
  EXPECT_TRUE(std::isfinite(edge));
  withinOneUlp(edge, 14.372120857f);
}

TEST(SeededRNGTest, ARejectedDrawTakesTheNextValue) {
  // The first 32-bit draw of seed 358 falls in the rejected zone.
  SeededRNG rng(358);
  EXPECT_EQ(PocketTtsNoise::uniform(rng), 0x1.699564p-2f);
  // Pins where the stream stands after the rejection: one draw too many or too few inside uniform
  // would give a different value here.
  EXPECT_EQ(rng.next(), 0xbb07dc8e42ba8e20ull);
}

class FlowDecodeTest : public ::testing::Test {
 protected:
  // Element 0 comes back as the fourth velocity component and element 32 as the third, so a test
  // can see that this array reached the decoder.
  static std::shared_ptr<MLMultiArray> transformerOut(float step) {
    auto array = MLMultiArray::make({1, 1, 1024}, MLMultiArrayDataType::float32);
    array->float32Pointer()[0] = 0.75f;
    array->float32Pointer()[32] = step;
    return array;
  }

  std::shared_ptr<MLModel> decoder = testing::loadFixtureModel(fixtures::flowDecoderFixture());
};

TEST_F(FlowDecodeTest, NoiseThenEightEulerSteps) {
  SeededRNG rng(42), reference(42);
  const auto latent = PocketTtsSynthesizer::flowDecode(*transformerOut(3.0f), 8, 0.49f, *decoder, rng);
  ASSERT_EQ(latent.size(), 32u);

  std::vector<float> x(32);
  const ScopedSubnormals subnormals;
  // The noise is scaled by the square root of the temperature, here 0.7, and not by the
  // temperature itself.
  for (auto& value : x) value = PocketTtsNoise::gaussian(reference) * std::sqrt(0.49f);
  EXPECT_EQ(rng, reference);  // all noise is drawn before the model calls
  // The fixture's velocity is (s, t, step, transformer_out[0], 0, …).
  for (int k = 0; k < 8; ++k) {
    const float dt = 1.0f / 8.0f;
    const float v[4] = {dt * static_cast<float>(k), dt * static_cast<float>(k + 1), 3.0f, 0.75f};
    // Adds one rounded step at a time. The latent is compared exactly, and summing the velocities
    // first could change the last bit.
    for (int i = 0; i < 4; ++i) x[i] = x[i] + v[i] * dt;
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(latent[i], x[i]) << i;
}

TEST_F(FlowDecodeTest, EdgeCases) {
  // Temperature 0: the integration starts from zeros; the generator still advances.
  SeededRNG rng(1), unused(1);
  auto latent = PocketTtsSynthesizer::flowDecode(*transformerOut(0.0f), 8, 0.0f, *decoder, rng);
  EXPECT_EQ(latent[0], 0.4375f);  // Σ k/64 over k = 0…7
  // The end time is one step ahead of the start time, so the sum is (k + 1)/64 over the eight
  // steps, or 36/64.
  EXPECT_EQ(latent[1], 0.5625f);
  EXPECT_EQ(latent[5], 0.0f);
  EXPECT_NE(rng, unused);

  // No steps: the scaled noise without a model call, after the flattening check.
  SeededRNG a(5), b(5);
  latent = PocketTtsSynthesizer::flowDecode(*transformerOut(0.0f), 0, 1.0f, *decoder, a);
  EXPECT_EQ(latent[0], PocketTtsNoise::gaussian(b));

  EXPECT_THROW(PocketTtsSynthesizer::flowDecode(*transformerOut(0.0f), -1, 1.0f, *decoder, a), std::invalid_argument);

  // The square root of a negative temperature is NaN and spreads to the noise. The call does not
  // throw, unlike the negative step count above.
  const auto negative = PocketTtsSynthesizer::flowDecode(*transformerOut(0.0f), 0, -1.0f, *decoder, a);
  EXPECT_TRUE(std::isnan(negative[0]));

  // 1000 values are too few for the 1024 needed. The error comes even with zero steps, so the size
  // check does not wait for a model call.
  const auto shortOutput = MLMultiArray::make({1, 1000}, MLMultiArrayDataType::float32);
  testing::expectError<PocketTTSError>(
      [&] { PocketTtsSynthesizer::flowDecode(*shortOutput, 0, 1.0f, *decoder, a); },
      "Processing failed: Missing flowlm_step transformer output");
}

// An absent velocity and one of 16 values instead of 32 give the same error. The step count must
// be above zero, since no steps would mean no decoder call.
TEST_F(FlowDecodeTest, MissingOrShortVelocity) {
  SeededRNG rng(3);
  const auto silent = testing::loadFixtureModel(fixtures::flowDecoderFixture({.omitOutput = "velocity_out"}));
  testing::expectError<PocketTTSError>(
      [&] { PocketTtsSynthesizer::flowDecode(*transformerOut(0.0f), 8, 1.0f, *silent, rng); },
      "Processing failed: Missing flow decoder velocity output");

  auto shortModel = fixtures::flowDecoderFixture();
  shortModel.description.outputs[0].multiArrayConstraint->shape = {1, 16};
  shortModel.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"velocity_out": torch.zeros([1, 16])}
)";
  const auto shortDecoder = testing::loadFixtureModel(shortModel);
  testing::expectError<PocketTTSError>(
      [&] { PocketTtsSynthesizer::flowDecode(*transformerOut(0.0f), 8, 1.0f, *shortDecoder, rng); },
      "Processing failed: Missing flow decoder velocity output");
}

}  // namespace
}  // namespace sonmark
