/*
 * Checks the cosine and sine rows used for rotary positions, reached as single rows, as ranges and
 * through fill(). Positions 0 to 511 come from a table and later ones are computed, so the tests
 * compare the routes with each other on both sides of that border, and with values worked out
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Sonmark/ASR/Qwen3/Qwen3RoPE.h"

namespace sonmark {
namespace {

class Qwen3RoPETest : public ::testing::Test {
 protected:
  const Qwen3RoPE rope;
  // Row p of the tables, through the single-row lookup.
  Qwen3RoPE::Rows row(int64_t p) const { return rope.compute(p); }
};

TEST_F(Qwen3RoPETest, RowZeroIsOnesAndZerosAndEveryRowRepeatsItsHalves) {
  const auto zero = row(0);
  EXPECT_EQ(zero.cos, std::vector<float>(128, 1.0f));
  EXPECT_EQ(zero.sin, std::vector<float>(128, 0.0f));
  for (const int64_t p : {1, 7, 255, 511, 512, 600}) {
    const auto r = row(p);
    // A row has 128 columns for 64 frequencies; the second half repeats the first.
    for (int j = 0; j < 64; ++j) {
      EXPECT_EQ(r.cos[j], r.cos[j + 64]) << p << " " << j;
      EXPECT_EQ(r.sin[j], r.sin[j + 64]) << p << " " << j;
    }
  }
}

TEST_F(Qwen3RoPETest, ValuesFollowTheInverseFrequencies) {
  // Frequency j is 1e6^(−j/64): frequency 0 turns by one radian per position.
  const auto r = row(100);
  EXPECT_NEAR(r.cos[0], std::cos(100.0), 1e-5);
  EXPECT_NEAR(r.sin[0], std::sin(100.0), 1e-5);
  // 1e6^(-1/2) is 0.001, so position 100 turns this column by 0.1 radian.
  const double f32 = std::pow(1e6, -32.0 / 64.0);
  EXPECT_NEAR(r.cos[32], std::cos(100.0 * f32), 1e-5);
  // The angle is only about 0.000124 here, so the tolerance has to be far smaller than above to
  // prove anything.
  EXPECT_NEAR(r.sin[63], std::sin(100.0 * std::pow(1e6, -63.0 / 64.0)), 1e-7);
}

TEST_F(Qwen3RoPETest, RangesFromTheTableAndComputedOnesAgree) {
  const auto table = rope.computeRange(0, 511);
  // 511 rows of 128 values: 511 × 128 = 65408.
  ASSERT_EQ(table.cos.size(), 65408u);
  ASSERT_EQ(table.sin.size(), 65408u);
  const auto across = rope.computeRange(500, 20);  // runs past the table: computed
  ASSERT_EQ(across.cos.size(), 20u * 128u);
  // Rows 0 to 11 are positions 500 to 511, which the table also holds. They must match it exactly,
  // not nearly, so a range may cross the border without a jump.
  for (int64_t i = 0; i < 12; ++i) {
    const auto tableRow = row(500 + i);
    for (int j = 0; j < 128; ++j) {
      ASSERT_EQ(across.cos[i * 128 + j], tableRow.cos[j]);
      ASSERT_EQ(across.sin[i * 128 + j], tableRow.sin[j]);
      // The range read above stops at position 510, so 511 has no row in it to compare.
      if (500 + i < 511) {
        ASSERT_EQ(table.cos[(500 + i) * 128 + j], tableRow.cos[j]);
      }
    }
  }
  // Positions 512 to 519 lie past the table, where the single-row lookup computes its values too.
  for (int64_t i = 12; i < 20; ++i) {
    const auto computed = row(500 + i);
    for (int j = 0; j < 128; ++j) ASSERT_EQ(across.cos[i * 128 + j], computed.cos[j]);
  }
  const auto empty = rope.computeRange(3, 0);
  EXPECT_TRUE(empty.cos.empty());
  EXPECT_TRUE(empty.sin.empty());
}

TEST_F(Qwen3RoPETest, SingleRowsAndFillAroundTheTableEnd) {
  // The last row of the table and the first one beyond it.
  for (const int64_t p : {511, 512}) {
    const auto r = row(p);
    EXPECT_EQ(r.cos.size(), 128u);
    EXPECT_EQ(r.sin.size(), 128u);
    // fill() writes into memory of the caller, which must have room for 128 floats in each of the
    // two buffers.
    std::vector<float> cos(128), sin(128);
    rope.fill(p, cos.data(), sin.data());
    EXPECT_EQ(cos, r.cos);
    EXPECT_EQ(sin, r.sin);
    EXPECT_NEAR(r.cos[0], std::cos(static_cast<double>(p)), 1e-4);
  }
}

}  // namespace
}  // namespace sonmark
