/*
 * Checks linear resampling of a weight vector: an InterpolationCoefficients object is built from
 * an input and an output length, then applied to vectors of that input length, with hand-worked
 * results for stretching, equal lengths, shrinking and bad arguments.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Sonmark/Diarizer/Offline/WeightInterpolation.h"

namespace sonmark {
namespace {

using WeightInterpolation::InterpolationCoefficients;

TEST(WeightInterpolationTests, CentreAlignedBlends) {
  const std::vector<float> w = {1, 2, 4};
  // Output i reads position (i + 0.5) * 3 / 6 - 0.5, clamped to 0..2. Output 1 lands on 0.25 and
  // gives 0.75 * 1 + 0.25 * 2; outputs 0 and 5 fall outside and take the end samples.
  const InterpolationCoefficients stretch(3, 6);
  EXPECT_EQ(stretch.outputLength, 6);
  EXPECT_EQ(stretch.maxInputIndex, 2);
  EXPECT_EQ(stretch.lowerIndices, (std::vector<int64_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(stretch.upperIndices, (std::vector<int64_t>{1, 1, 1, 2, 2, 2}));
  const auto out = stretch.interpolate(w);
  const std::vector<float> expected = {1, 0.75f * 1 + 0.25f * 2, 0.25f * 1 + 0.75f * 2, 0.75f * 2 + 0.25f * 4,
                                       0.25f * 2 + 0.75f * 4, 4};
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;

  EXPECT_EQ(InterpolationCoefficients(3, 3).interpolate(w), w);
  EXPECT_EQ(InterpolationCoefficients(1, 4).interpolate(std::vector<float>{7}), std::vector<float>(4, 7));
  // One output: the middle sample, or the mean of the two middle ones.
  EXPECT_EQ(InterpolationCoefficients(3, 1).interpolate(w), std::vector<float>{2});
  EXPECT_EQ(InterpolationCoefficients(4, 1).interpolate(std::vector<float>{1, 2, 4, 8}), std::vector<float>{3});
  // Shrinking blends the two samples around each centre and skips the rest.
  EXPECT_EQ(InterpolationCoefficients(4, 2).interpolate(std::vector<float>{0, 10, 20, 30}),
            (std::vector<float>{5, 25}));
  // Empty input gives empty output although the coefficients expect three samples; a non-empty
  // vector of the wrong length throws, as the next test shows.
  EXPECT_TRUE(stretch.interpolate({}).empty());
}

TEST(WeightInterpolationTests, PreconditionsThrow) {
  EXPECT_THROW(InterpolationCoefficients(0, 5), std::invalid_argument);
  EXPECT_THROW(InterpolationCoefficients(5, 0), std::invalid_argument);
  EXPECT_THROW(InterpolationCoefficients(5, 3).interpolate(std::vector<float>{1, 2}), std::invalid_argument);
}

}  // namespace
}  // namespace sonmark
