/*
 * Checks how encoder frames are pooled into embeddings, how embeddings merge into a prototype, and
 * how a prototype is slid over a feature sequence to find matching windows. The embedding and scan
 * tests build one-hot rows with a helper, so expected scores can be worked out by hand. A window's
 * score is the dot product of the prototype with the normalized sum of the window's frames. The
 * final test recomputes that rule with plain loops and compares it with the matcher's best score.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonmark/Vocabulary/PronunciationMatching.h"

namespace sonmark {
namespace {

namespace matcher = PronunciationEmbeddingMatcher;
using Counts = std::vector<std::int64_t>;

// Frames one-hot in the given dimension (-1: all zero).
EncoderFeatureSequence frames(const std::vector<int>& hot, std::int64_t hidden = 4) {
  EncoderFeatureSequence sequence{hidden, static_cast<std::int64_t>(hot.size()), 0.08, 0, 0, {}};
  sequence.values.assign(hot.size() * static_cast<std::size_t>(hidden), 0.0f);
  for (std::size_t f = 0; f < hot.size(); ++f) {
    // Values are stored frame after frame, so frame f begins at f * hidden. With hidden 4, a 1 in
    // dimension 1 of frame 2 lands at index 9.
    if (hot[f] >= 0) sequence.values[f * static_cast<std::size_t>(hidden) + static_cast<std::size_t>(hot[f])] = 1.0f;
  }
  return sequence;
}

TEST(PronunciationMatchingTests, EmbeddingsPrototypesAndWindowLengths) {
  const auto three = frames({0, 0, 1});
  const auto pooled = matcher::embedding(three);
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->sourceFrameCount, 3);
  // The three frames sum to (2, 1, 0, 0), whose length is sqrt(5), so the first value becomes 2 /
  // sqrt(5).
  EXPECT_NEAR(pooled->values[0], 2.0f / std::sqrt(5.0f), 1e-6f);
  EXPECT_FALSE(matcher::embedding(three, FrameRange{1, 1}));
  EXPECT_FALSE(matcher::embedding(three, FrameRange{1, 4}));
  EXPECT_FALSE(matcher::embedding(three, FrameRange{-1, 2}));
  // Silent frames sum to the zero vector, which has no direction to normalize, so there is no
  // embedding.
  EXPECT_FALSE(matcher::embedding(frames({-1, -1})));

  const PronunciationEmbedding unit{{1.0f, 0.0f}, 10};
  // The source counts 10 and 11 must give 11, not 10. Members of different dimension, or no
  // members at all, give no prototype.
  EXPECT_EQ(matcher::prototype({unit, {{1.0f, 0.0f}, 11}}), (PronunciationEmbedding{{1.0f, 0.0f}, 11}));
  EXPECT_FALSE(matcher::prototype({unit, {{1.0f, 0.0f, 0.0f}, 3}}));
  EXPECT_FALSE(matcher::prototype({}));

  // The expected lists fit a step of a quarter of n, at least 2, taken either side of n, with
  // results below 2 raised to 2 and duplicates merged. For 10 that is 7, 10, 13; for 1 it is -1,
  // 1, 3 and therefore 2, 3.
  for (const auto& [n, expected] : std::vector<std::pair<std::int64_t, Counts>>{
           {8, {6, 8, 10}}, {10, {7, 10, 13}}, {6, {4, 6, 8}}, {2, {2, 4}}, {1, {2, 3}}, {0, {2}}}) {
    EXPECT_EQ(matcher::nearbyWindowCounts(n), expected) << n;
  }

  const nlohmann::json json = toJson(PronunciationEmbedding{{0.6f, 0.8f}, 5});
  EXPECT_EQ(json.size(), 2u);
  EXPECT_TRUE(json.contains("values") && json.contains("sourceFrameCount"));
  EXPECT_EQ(pronunciationEmbeddingFromJson(json), (PronunciationEmbedding{{0.6f, 0.8f}, 5}));
  // The object has no sourceFrameCount, and reading must throw rather than fill in a default.
  EXPECT_THROW(pronunciationEmbeddingFromJson(nlohmann::json{{"values", {1.0}}}), nlohmann::json::exception);
}

TEST(PronunciationMatchingTests, ScansKeepTheBestNonOverlappingWindows) {
  // Dimension 0 for frames 2..5, dimension 1 elsewhere, silence at the end.
  const auto features = frames({1, 1, 0, 0, 0, 0, 1, 1, -1, -1});
  const PronunciationEmbedding zero{{1.0f, 0.0f, 0.0f, 0.0f}, 4};
  // The window [1, 5) scores 3 / sqrt(10), about 0.95, which also passes 0.7, but it overlaps the
  // better [2, 6) and is dropped.
  const auto matches = matcher::allMatches({zero}, features, 0.7f, std::vector<Counts>{{4}}, 1);
  ASSERT_EQ(matches.size(), 1u);
  ASSERT_EQ(matches[0].size(), 1u);
  EXPECT_FLOAT_EQ(matches[0][0].score, 1.0f);
  EXPECT_EQ(matches[0][0].frameRange, (FrameRange{2, 6}));

  // A window scoring exactly the threshold is kept; NaN thresholds keep nothing.
  const float exact = matches[0][0].score;
  EXPECT_EQ(matcher::allMatches({zero}, features, exact, std::vector<Counts>{{4}}, 1)[0].size(), 1u);
  EXPECT_TRUE(matcher::allMatches({zero}, features, std::nanf(""), std::nullopt, 1)[0].empty());
  // All-zero windows are never matched, even at threshold -1.
  const auto silence = matcher::allMatches({zero}, features, -1.0f, std::vector<Counts>{{2}}, 1)[0];
  // Of the two-frame windows only [8, 10) is entirely silent. The one starting at 7 still holds a
  // spoken frame.
  for (const auto& match : silence) EXPECT_LT(match.frameRange.lower, 8);
  EXPECT_FALSE(matcher::bestMatches({zero}, features, std::nullopt, 0)[0]);
  // A prototype longer than the features gets no match; a wrong dimension neither.
  EXPECT_FALSE(matcher::bestMatch({{1.0f, 0.0f, 0.0f, 0.0f}, 40}, features, std::nullopt, 1));
  EXPECT_FALSE(matcher::bestMatch({{1.0f, 0.0f}, 4}, features, std::nullopt, 1));
  // The lengths are given as 4 then 2, yet the result must be the two-frame window. Starts 2, 3
  // and 4 all score 1.0 at that length, and the earliest is kept.
  const auto best = matcher::bestMatch(zero, features, Counts{4, 2}, 1);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->frameRange, (FrameRange{2, 4}));  // ties: the shorter length is visited first
}

TEST(PronunciationMatchingTests, OverlapResolutionOrder) {
  // Windows of one prototype: 0.9 on [10, 18), 0.8 on [14, 22), 0.75 on [18, 24).
  EncoderFeatureSequence features{2, 30, 0.08, 0, 0, std::vector<float>(60, 0.0f)};
  auto set = [&](std::int64_t frame, float a, float b) {
    features.values[static_cast<std::size_t>(frame * 2)] = a;
    features.values[static_cast<std::size_t>(frame * 2 + 1)] = b;
  };
  for (std::int64_t f = 0; f < 30; ++f) set(f, 0.0f, 1.0f);
  for (std::int64_t f = 10; f < 18; ++f) set(f, 1.0f, 0.0f);
  const PronunciationEmbedding first{{1.0f, 0.0f}, 8};
  // The shifted window [11, 19) scores 7 / sqrt(50), about 0.99, far above the threshold, so the
  // overlap rule has to remove it.
  const auto kept = matcher::allMatches({first}, features, 0.5f, std::vector<Counts>{{8}}, 1)[0];
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0].frameRange, (FrameRange{10, 18}));
  for (std::size_t k = 1; k < kept.size(); ++k) {
    EXPECT_TRUE(kept[k].frameRange.upper <= 10 || kept[k].frameRange.lower >= 18);
  }
}

}  // namespace
}  // namespace sonmark

namespace sonmark {
namespace {

TEST(PronunciationMatchingTests, ProductScoresMatchPlainDotProducts) {
  EncoderFeatureSequence features{4, 9, 0.08, 0, 0, {}};
  for (int k = 0; k < 36; ++k) features.values.push_back(std::sin(static_cast<float>(k) * 1.7f));
  // The prototype already has length 1 (four squares of 0.25), so the reference score divides by
  // the window's length alone.
  const PronunciationEmbedding prototype{{0.5f, -0.5f, 0.5f, 0.5f}, 3};
  float best = -2.0f;
  // Nine frames and a three-frame window leave the starts 0 to 6.
  for (std::int64_t start = 0; start + 3 <= 9; ++start) {
    std::vector<float> window(4, 0.0f);
    for (std::int64_t f = start; f < start + 3; ++f) {
      for (int d = 0; d < 4; ++d) window[static_cast<std::size_t>(d)] += features.frame(f)[static_cast<std::size_t>(d)];
    }
    float norm = 0.0f, dot = 0.0f;
    for (int d = 0; d < 4; ++d) norm += window[static_cast<std::size_t>(d)] * window[static_cast<std::size_t>(d)];
    for (int d = 0; d < 4; ++d) dot += prototype.values[static_cast<std::size_t>(d)] * window[static_cast<std::size_t>(d)];
    best = std::max(best, dot / std::sqrt(norm));
  }
  const auto match = PronunciationEmbeddingMatcher::bestMatch(prototype, features, std::vector<std::int64_t>{3}, 1);
  ASSERT_TRUE(match);
  // The tolerance leaves room for float sums that are accumulated in a different order.
  EXPECT_NEAR(match->score, best, 1e-5f);
}

}  // namespace
}  // namespace sonmark
