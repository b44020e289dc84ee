#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Kernels/VectorMath.h"

namespace sonmark {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Arguments across every branch: both sides of tanh's 0.625 switch, the exponential's clamps,
// tiny, zero and signed values; 37 of them, so the vector loop leaves a tail.
std::vector<float> arguments() {
  std::vector<float> values = {0.0f,   -0.0f, 1e-30f, -1e-7f, 1e-4f,  0.3f,   -0.6249f, 0.625f, -0.7f,
                               1.0f,   -2.5f, 5.0f,   -9.0f,  15.0f,  -20.0f, 44.0f,    -60.0f, 87.0f,
                               -87.0f, 100.f, -100.f, 0.1f,   -0.45f, 3.3f,   -7.7f};
  for (int i = 0; i < 12; ++i) values.push_back(-3.0f + 0.55f * static_cast<float>(i));
  return values;
}

// Within `ulps` units in the last place of the double-precision value, or below the resolved
// range near zero.
void expectClose(float actual, double expected, double ulps, float argument) {
  const double tolerance = std::max(ulps * std::abs(expected) * std::numeric_limits<float>::epsilon(), 1e-37);
  EXPECT_NEAR(actual, expected, tolerance) << "at " << argument;
}

TEST(VectorMathTests, ActivationsMatchDoublePrecision) {
  const std::vector<float> xs = arguments();
  std::vector<float> sigmoid = xs;
  std::vector<float> tanh = xs;
  VectorMath::sigmoidInPlace(sigmoid.data(), sigmoid.size());
  VectorMath::tanhInPlace(tanh.data(), tanh.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    expectClose(sigmoid[i], 1.0 / (1.0 + std::exp(-static_cast<double>(xs[i]))), 4, xs[i]);
    expectClose(tanh[i], std::tanh(static_cast<double>(xs[i])), 4, xs[i]);
  }
  // A negative zero keeps its sign.
  EXPECT_TRUE(std::signbit(tanh[1]));
}

TEST(VectorMathTests, NaNStaysNaNAndInfinitiesSaturate) {
  std::vector<float> values = {kNaN, kInfinity, -kInfinity, 0.5f};
  std::vector<float> tanh = values;
  VectorMath::sigmoidInPlace(values.data(), values.size());
  VectorMath::tanhInPlace(tanh.data(), tanh.size());
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_EQ(values[1], 1.0f);
  EXPECT_NEAR(values[2], 0.0f, 1e-37);
  EXPECT_TRUE(std::isnan(tanh[0]));
  EXPECT_EQ(tanh[1], 1.0f);
  EXPECT_EQ(tanh[2], -1.0f);
}

TEST(VectorMathTests, SumAndMaximumOverRowsOfEveryTail) {
  for (const std::size_t count : {1u, 7u, 8u, 9u, 16u, 23u, 8193u}) {
    SCOPED_TRACE(count);
    std::vector<float> row(count);
    for (std::size_t i = 0; i < count; ++i) row[i] = std::sin(0.37f * static_cast<float>(i)) * 12.0f;
    double expected = 0;
    float largest = row[0];
    for (const float value : row) largest = std::max(largest, value);
    for (const float value : row) expected += std::exp(static_cast<double>(value) - largest);
    EXPECT_EQ(VectorMath::maximumOf(row.data(), count), largest);
    // Rounding of the sum grows with the row; 1e-6 relative covers 8193 terms.
    EXPECT_NEAR(VectorMath::sumOfExponentials(row.data(), count, largest), expected, expected * 1e-6);
    row[count / 2] = kNaN;
    EXPECT_TRUE(std::isnan(VectorMath::maximumOf(row.data(), count)));
  }
  EXPECT_EQ(VectorMath::maximumOf(nullptr, 0), -kInfinity);
  EXPECT_EQ(VectorMath::sumOfExponentials(nullptr, 0, 0.0f), 0.0f);
  // A -infinity term adds nothing.
  const std::vector<float> withMinusInfinity = {0.0f, -kInfinity, 0.0f};
  EXPECT_NEAR(VectorMath::sumOfExponentials(withMinusInfinity.data(), 3, 0.0f), 2.0f, 1e-6);
}

}  // namespace
}  // namespace sonmark
