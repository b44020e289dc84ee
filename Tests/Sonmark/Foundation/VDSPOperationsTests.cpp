/*
 * Checks l2Normalize, logSumExp and matrixVectorMultiply against values worked out by hand. The
 * inputs lean on the edges: empty and all-zero vectors, NaN, infinities, matrices without columns,
 * and lengths that do not fit together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonmark/Foundation/VDSPOperations.h"

using sonmark::VDSPOperations;

namespace {
constexpr float inf = std::numeric_limits<float>::infinity();
}

TEST(VDSPOperationsTests, L2Normalize) {
  const std::vector<float> v{3, 4};
  const auto result = VDSPOperations::l2Normalize(v);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_FLOAT_EQ(result[0], 0.6f);
  EXPECT_FLOAT_EQ(result[1], 0.8f);
  // The zero vector has norm 0, so dividing by it would give NaN; it has to come back unchanged.
  EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0, 0}), (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
  const auto nan = VDSPOperations::l2Normalize(std::vector<float>{1, NAN});
  // One NaN makes the norm NaN, which spreads to both elements, including the 1.
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
}

TEST(VDSPOperationsTests, LogSumExp) {
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{0, 0}), std::log(2.0f));
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-3.5f}), -3.5f);
  EXPECT_EQ(VDSPOperations::logSumExp({}), -inf);
  // exp(1000) overflows a float to infinity, so the maximum has to come out first: 1000 + log(e^0
  // + e^0) = 1000 + log 2.
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000.0f + std::log(2.0f));
}

// Subtracting an infinite maximum from itself gives NaN, so these inputs need their own path past
// the usual shift.
TEST(VDSPOperationsTests, LogSumExpWithAnInfiniteMaximumReturnsIt) {
  EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{1, inf}), inf);
  EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{inf, inf}), inf);
  EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{-inf, -inf}), -inf);
  EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{-inf}), -inf);
  // A finite maximum still absorbs negative infinities.
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-inf, 2}), 2.0f);
}

TEST(VDSPOperationsTests, MatrixVectorMultiply) {
  EXPECT_EQ(VDSPOperations::matrixVectorMultiply({{1, 2}, {3, 4}}, std::vector<float>{1, 1}),
            (std::vector<float>{3, 7}));
  EXPECT_TRUE(VDSPOperations::matrixVectorMultiply({}, std::vector<float>{1, 2}).empty());
  // Two rows without columns still give one empty sum each, hence two zeros rather than an empty
  // result.
  EXPECT_EQ(VDSPOperations::matrixVectorMultiply({{}, {}}, {}), (std::vector<float>{0, 0}));
}

TEST(VDSPOperationsTests, MismatchedLengthsAreRefused) {
  const struct {
    std::vector<std::vector<float>> matrix;
    std::vector<float> vector;
  } cases[] = {
      {{{1, 2}, {3, 4}}, {1}},           // vector shorter than the rows
      {{{1, 2}, {3, 4}}, {1, 2, 3}},     // vector longer than the rows
      {{{1, 2}, {3}}, {1, 1}},           // a short row
      {{{1, 2}, {3, 4, 5}}, {1, 1}},     // a long row
      {{{}, {1}}, {}},                   // zero columns, then a row with one
  };
  for (const auto& c : cases) {
    EXPECT_THROW(VDSPOperations::matrixVectorMultiply(c.matrix, c.vector), std::invalid_argument);
  }
}
