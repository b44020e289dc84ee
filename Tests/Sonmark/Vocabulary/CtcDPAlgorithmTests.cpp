/*
 * Checks the dynamic-programming token search on small hand-made matrices, with frames as rows and
 * token ids as columns. The constrained search returns the best match inside a frame range, and
 * the multiple search returns the matches that reach a threshold. The last test recomputes the
 * constrained result from the full tables of fillDPTable, so both routes must agree on score, ties
 * and frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonmark/Vocabulary/CtcDPAlgorithm.h"

using sonmark::LogProbMatrix;
namespace dp = sonmark::CtcDPAlgorithm;
using Ids = std::vector<std::int64_t>;

namespace {

constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

LogProbMatrix matrix(const std::vector<std::vector<float>>& rows) {
  LogProbMatrix out;
  for (const auto& row : rows) out.appendRow(row);
  return out;
}

TEST(CtcDPAlgorithmTests, OneTokenOverThreeFrames) {
  const auto logProbs = matrix({{-1.0f}, {-0.2f}, {-3.0f}});
  // The end frame is exclusive: the best value, -0.2, sits in frame 1, so the result spans 1 to 2.
  EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, Ids{0}, 0, 3), (dp::SpotResult{-0.2f, 1, 2}));
  EXPECT_EQ(dp::ctcWordSpotMultiple(logProbs, Ids{0}, -1.0f, true), (std::vector<dp::SpotResult>{{-0.2f, 1, 2}}));
  EXPECT_TRUE(dp::ctcWordSpotMultiple(logProbs, Ids{0}, -0.1f, true).empty());
}

TEST(CtcDPAlgorithmTests, TwoTokensCoverTheLastTokensFrame) {
  // Token 0 best at frame 0, token 1 best at frame 2.
  const auto logProbs = matrix({{-0.1f, -5.0f}, {-4.0f, -4.0f}, {-5.0f, -0.3f}});
  const auto result = dp::ctcWordSpotConstrained(logProbs, Ids{0, 1}, 0, 3);
  // The score is the mean over the two tokens, (-0.1 - 0.3) / 2 = -0.2. The frames cover only the
  // last token, so the start is 2 although token 0 matched at frame 0.
  EXPECT_FLOAT_EQ(result.score, (-0.1f + -0.3f) / 2.0f);
  EXPECT_EQ(result.startFrame, 2);
  EXPECT_EQ(result.endFrame, 3);
}

TEST(CtcDPAlgorithmTests, EmptyRangesAndUnmatchableTokens) {
  const auto logProbs = matrix({{-1.0f, -1.0f}, {-1.0f, -1.0f}, {-1.0f, -1.0f}, {-1.0f, -1.0f}, {-1.0f, -1.0f},
                                {-1.0f, -1.0f}});
  EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, Ids{0}, 5, 3), (dp::SpotResult{-kInfinity, 5, 5}));
  // A negative start is clamped to 0, and an empty token list gives -infinity over an empty range.
  EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, Ids{}, -4, 3), (dp::SpotResult{-kInfinity, 0, 0}));
  // Three tokens need three frames and the range 2 to 4 has two, so there is no match.
  EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, Ids{0, 1, 0}, 2, 4), (dp::SpotResult{-kInfinity, 2, 2}));
  // An id at the row length or below -1 matches nothing: L over the non-wildcard count.
  EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, Ids{0, 2}, 0, 6).score, kLowest / 2.0f);
  EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, Ids{-2}, 0, 6).score, kLowest);
  // Wildcards only: the unnormalised 0.
  EXPECT_EQ(dp::nonWildcardCount(Ids{-1, -1}), 0);
  EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, Ids{-1, -1}, 0, 6).score, 0.0f);
  // Ties report the earliest frame.
  EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, Ids{0}, 0, 6), (dp::SpotResult{-1.0f, 0, 1}));
}

TEST(CtcDPAlgorithmTests, RollingProgrammeMatchesTheFullTables) {
  const auto logProbs = matrix({{-0.5f, -2.0f, -1.0f}, {-3.0f, -0.1f, -2.5f}, {-1.5f, -1.5f, -0.2f},
                                {-0.7f, -0.9f, -4.0f}, {-2.0f, -0.3f, -0.6f}});
  for (const Ids& tokens : {Ids{0}, Ids{0, 1}, Ids{1, -1, 2}, Ids{2, 2}, Ids{-1, 0}, Ids{0, 5}}) {
    const auto tables = dp::fillDPTable(logProbs, tokens);
    float best = kLowest;
    std::size_t bestT = 0;
    for (std::size_t t = tokens.size(); t <= logProbs.rows(); ++t) {
      // The strict comparison keeps the earliest end on a tie. If no entry rises above kLowest, as
      // with {0, 5} where id 5 has no column, bestT stays 0 and row 0 of the tables supplies the
      // expected frames.
      if (tables.dp[t][tokens.size()] > best) {
        best = tables.dp[t][tokens.size()];
        bestT = t;
      }
    }
    const auto count = dp::nonWildcardCount(tokens);
    const dp::SpotResult expected{count >= 1 ? best / static_cast<float>(count) : best,
                                  tables.backtrack[bestT][tokens.size()], tables.lastMatch[bestT][tokens.size()]};
    EXPECT_EQ(dp::ctcWordSpotConstrained(logProbs, tokens, 0, 5), expected);
  }
}

}  // namespace
