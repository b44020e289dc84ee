#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Sonmark/ASR/AsrChunkTokenMerger.h"

using sonmark::AsrChunkTokenMerger;
using sonmark::TokenWindow;
using sonmark::WindowToken;

namespace {

// At 1280 Hz one encoder frame lasts exactly one second, which keeps the times readable.
constexpr int64_t kOneSecondFrames = 1280;

// Tokens (id, timestamp); the confidence tells which side a token came from.
TokenWindow window(std::vector<std::pair<int64_t, int64_t>> tokens, float side) {
  TokenWindow result;
  for (auto [id, ts] : tokens) result.push_back({id, ts, side, 1});
  return result;
}

constexpr float L = 0.25f;
constexpr float R = 0.75f;

// (id, timestamp, side) of each merged token.
std::vector<std::tuple<int64_t, int64_t, float>> summary(const std::vector<WindowToken>& tokens) {
  std::vector<std::tuple<int64_t, int64_t, float>> out;
  for (const auto& t : tokens) out.emplace_back(t.token, t.timestamp, t.confidence);
  return out;
}

using Summary = std::vector<std::tuple<int64_t, int64_t, float>>;

}  // namespace

TEST(AsrChunkTokenMerger, ExampleKeepsTheOverlapOnceFromTheLeft) {
  const auto left = window({{1, 100}, {2, 105}, {3, 110}, {4, 120}}, L);
  const auto right = window({{3, 110}, {4, 120}, {5, 130}}, R);
  const auto merged = AsrChunkTokenMerger::merge({left, right}, 16000, 2.0);
  EXPECT_EQ(summary(merged),
            (Summary{{1, 100, L}, {2, 105, L}, {3, 110, L}, {4, 120, L}, {5, 130, R}}));
}

TEST(AsrChunkTokenMerger, NoneOneAndEmptyWindows) {
  EXPECT_TRUE(AsrChunkTokenMerger::merge({}, 16000, 2.0).empty());
  const auto one = window({{1, 3}, {2, 9}}, L);
  EXPECT_EQ(AsrChunkTokenMerger::merge({one}, 16000, 2.0), one);
  EXPECT_EQ(AsrChunkTokenMerger::mergePair({}, one, 16000, 2.0), one);
  EXPECT_EQ(AsrChunkTokenMerger::mergePair(one, {}, 16000, 2.0), one);
  EXPECT_EQ(AsrChunkTokenMerger::merge({TokenWindow{}, one, TokenWindow{}}, 16000, 2.0), one);
}

TEST(AsrChunkTokenMerger, TouchingWindowsAreConcatenated) {
  // The left's last token ends exactly where the right's first starts, even though ids repeat.
  const auto left = window({{1, 0}, {2, 1}}, L);
  const auto right = window({{2, 2}, {3, 3}}, R);
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, 16000, 2.0)),
            (Summary{{1, 0, L}, {2, 1, L}, {2, 2, R}, {3, 3, R}}));
}

TEST(AsrChunkTokenMerger, SingleTokenOverlapWindowCutsAtTheMidpoint) {
  // Only one right token lies in the overlap and it matches; the cut still decides, keeping
  // the left token 3 that a match would have dropped.
  const auto left = window({{1, 4}, {2, 5}, {3, 6}}, L);
  const auto right = window({{2, 5}, {8, 20}}, R);
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, kOneSecondFrames, 2.0)),
            (Summary{{1, 4, L}, {2, 5, L}, {3, 6, L}, {8, 20, R}}));
}

TEST(AsrChunkTokenMerger, StartsDifferingByExactlyTheToleranceDoNotMatch) {
  const auto left = window({{1, 4}, {2, 5}}, L);
  const auto right = window({{1, 5}, {2, 6}}, R);
  // Tolerance 1.0 s: no match, so the midpoint (5.5 s) cut applies.
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, kOneSecondFrames, 2.0)),
            (Summary{{1, 4, L}, {2, 5, L}, {2, 6, R}}));
  // A hair more tolerance and both pairs match.
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, kOneSecondFrames, 2.001)),
            (Summary{{1, 4, L}, {2, 5, L}}));
}

TEST(AsrChunkTokenMerger, NoMatchCutsAtTheMidpointAndKeepsATokenThereFromBothSides) {
  const auto left = window({{1, 2}, {2, 4}}, L);
  const auto right = window({{7, 3}, {8, 4}, {9, 6}}, R);
  // leftEnd 5 s, rightStart 3 s: mid 4 s.
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, kOneSecondFrames, 2.0)),
            (Summary{{1, 2, L}, {2, 4, L}, {8, 4, R}, {9, 6, R}}));
}

TEST(AsrChunkTokenMerger, ShortRunsFallBackToTheLongestCommonSubsequence) {
  // Six overlap tokens need a run of 3; only isolated matches exist.
  const auto left = window({{1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 14}, {6, 15}}, L);
  const auto right = window({{1, 10}, {9, 11}, {3, 12}, {9, 13}, {5, 14}, {9, 15}}, R);
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, kOneSecondFrames, 4.0)),
            (Summary{{1, 10, L}, {2, 11, L}, {3, 12, L}, {4, 13, L}, {5, 14, L}, {9, 15, R}}));
}

TEST(AsrChunkTokenMerger, EquallyLongRunsPreferTheFirstFound) {
  const auto left = window({{1, 10}, {2, 11}, {1, 12}, {2, 13}}, L);
  const auto right = window({{1, 10}, {2, 11}, {5, 12}}, R);
  // Runs (0,0)-(1,1) and (2,0)-(3,1) are both two long; the one at left position 0 wins.
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, kOneSecondFrames, 10.0)),
            (Summary{{1, 10, L}, {2, 11, L}, {5, 12, R}}));
}

TEST(AsrChunkTokenMerger, GapBetweenMatchesComesFromTheSideWithMoreTokens) {
  struct Case {
    const char* name;
    TokenWindow left, right;
    Summary expected;
  };
  const std::vector<Case> cases = {
      {"two left against one right keeps left",
       window({{1, 10}, {2, 11}, {3, 12}, {4, 13}}, L), window({{1, 10}, {9, 11}, {4, 13}}, R),
       {{1, 10, L}, {2, 11, L}, {3, 12, L}, {4, 13, L}}},
      {"one left against two right keeps right",
       window({{1, 10}, {2, 11}, {4, 13}, {6, 14}}, L),
       window({{1, 10}, {8, 11}, {9, 12}, {4, 13}, {7, 14}}, R),
       {{1, 10, L}, {8, 11, R}, {9, 12, R}, {4, 13, L}, {7, 14, R}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(c.left, c.right, kOneSecondFrames, 10.0)),
              c.expected)
        << c.name;
  }
}

TEST(AsrChunkTokenMerger, ThreeWindowsFoldLeftToRight) {
  const auto a = window({{1, 0}, {2, 10}, {3, 20}}, L);
  const auto b = window({{3, 20}, {4, 30}, {5, 40}}, R);
  const auto c = window({{5, 40}, {6, 50}}, 0.5f);
  const auto merged = AsrChunkTokenMerger::merge({a, b, c}, 16000, 2.0);
  const auto expected = AsrChunkTokenMerger::mergePair(AsrChunkTokenMerger::mergePair(a, b, 16000, 2.0),
                                                       c, 16000, 2.0);
  EXPECT_EQ(merged, expected);
  std::vector<int64_t> ids;
  for (const auto& t : merged) ids.push_back(t.token);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}
