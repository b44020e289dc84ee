/*
 * Checks how two overlapping token lists from neighbouring audio windows become one. Each test
 * tags left tokens and right tokens with different confidences, merges them, and reads the tags
 * back to see which side every surviving token came from. A frame is 80 ms here, so frame 100
 * starts at 8.0 s. The same inputs also go through the chunk merger, to pin down where the two
 * mergers agree and where they differ.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Sonmark/ASR/AsrChunkTokenMerger.h"
#include "Sonmark/Streaming/SlidingWindowAsrManager.h"

namespace sonmark {
namespace {

constexpr float L = 0.25f;  // confidence marking a token of the left list
constexpr float R = 0.75f;  // ... of the right list

struct Token {
  int64_t id;
  int64_t frame;
  int64_t duration = 0;
};

std::vector<TokenRecord> records(const std::vector<Token>& tokens, float side) {
  std::vector<TokenRecord> out;
  for (const auto& t : tokens) out.push_back({t.id, t.frame, side, t.duration});
  return out;
}

using Summary = std::vector<std::tuple<int64_t, int64_t, float>>;  // id, frame, side

// Drops the duration and keeps the side tag. The floats can be compared exactly because 0.25 and
// 0.75 have exact binary forms.
Summary summary(const std::vector<TokenRecord>& merged) {
  Summary out;
  for (const auto& t : merged) out.emplace_back(t.token, t.timestamp, t.confidence);
  return out;
}

struct MergeCase {
  std::string name;
  std::vector<Token> left;
  std::vector<Token> right;
  Summary expected;
};

TEST(SlidingWindowMerge, EdgeCases) {
  // A duration of 0 counts as one frame. In a middle cut the left list keeps tokens up to the
  // middle and the right list those from it on: an end of 8.24 s and a start of 8.16 s cut at 8.2
  // s, so frame 102 (8.16 s) goes and frame 110 (8.8 s) stays.
  const std::vector<MergeCase> cases = {
      {"empty left gives the right list", {}, {{1, 3}, {2, 4}}, {{1, 3, R}, {2, 4, R}}},
      {"empty right gives the left list", {{1, 3}, {2, 4}}, {}, {{1, 3, L}, {2, 4, L}}},
      {"a left end of 8.08 s before a start of 8.16 s appends without alignment",
       {{1, 90}, {5, 100}},
       {{5, 102}, {6, 103}},
       {{1, 90, L}, {5, 100, L}, {5, 102, R}, {6, 103, R}}},
      {"a token lasts its duration: 3 frames from 8.0 s overlap 8.16 s, a one-token seam cuts at 8.2 s",
       {{1, 50, 1}, {5, 100, 3}},
       {{6, 102}, {7, 110}},
       {{1, 50, L}, {5, 100, L}, {7, 110, R}}},
      {"a one-token right seam goes to the middle cut although its id matches",
       {{1, 0}, {2, 10}, {3, 11}},
       {{2, 10}, {9, 40}},
       {{1, 0, L}, {2, 10, L}, {3, 11, L}, {9, 40, R}}},
      {"a contiguous run keeps the overlap from the left",
       {{1, 10}, {2, 11}, {3, 12}, {4, 13}},
       {{2, 11}, {3, 12}, {4, 13}, {5, 14}},
       {{1, 10, L}, {2, 11, L}, {3, 12, L}, {4, 13, L}, {5, 14, R}}},
      {"starts 12 frames (0.96 s) apart match",
       {{1, 0}, {2, 20}, {3, 21}},
       {{2, 8}, {3, 9}, {4, 30}},
       {{1, 0, L}, {2, 20, L}, {3, 21, L}, {4, 30, R}}},
      {"starts 13 frames (1.04 s) apart do not match",
       {{1, 0}, {2, 20}, {3, 21}},
       {{2, 7}, {3, 8}, {4, 30}},
       {{1, 0, L}, {4, 30, R}}},
      {"a short run falls back to the common subsequence, keeping the longer gap",
       {{1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 14}, {6, 15}},
       {{1, 10}, {2, 11}, {7, 12}, {4, 13}, {8, 14}, {9, 15}, {6, 16}, {10, 17}},
       {{1, 10, L}, {2, 11, L}, {3, 12, L}, {4, 13, L}, {8, 14, R}, {9, 15, R}, {6, 15, L}, {10, 17, R}}},
      {"nothing matches: the middle cut keeps a token at the middle from both sides",
       {{1, 0}, {5, 20}},
       {{3, 19}, {6, 20}, {4, 30}},
       {{1, 0, L}, {5, 20, L}, {6, 20, R}, {4, 30, R}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(SlidingWindowAsrManager::mergeTokenWindows(records(c.left, L), records(c.right, R))),
              c.expected);
  }
}

TEST(SlidingWindowMerge, OnlyTheEndRuleDiffersFromTheChunkMerger) {
  // A one-frame end rule sees no overlap where the decoded duration does.
  const auto left = records({{1, 50, 1}, {5, 100, 3}}, L);
  const auto right = records({{6, 102}, {7, 110}}, R);
  // By default the left list ends one frame after frame 100, at 8.08 s, which is before 8.16 s, so
  // the lists are simply joined.
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, 16000, 2.0)),
            (Summary{{1, 50, L}, {5, 100, L}, {6, 102, R}, {7, 110, R}}));
  // With the decoded duration the end moves to 8.24 s and the overlap appears, as in the window
  // merge.
  EXPECT_EQ(summary(AsrChunkTokenMerger::mergePair(left, right, 16000, 2.0,
                                                   AsrChunkTokenMerger::TokenEnd::durationOrOneFrame)),
            summary(SlidingWindowAsrManager::mergeTokenWindows(left, right)));
}

TEST(SlidingWindowMerge, GlobalFrameOffsetIsTheWholeFramesBeforeTheWindow) {
  // 80000 samples are 62.5 frames of 1280 samples; the half frame is dropped and 62 is added to
  // each index.
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 3, 10}, 80000), (std::vector<int64_t>{62, 65, 72}));
  // One sample short of a frame adds nothing.
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 3}, 1279), (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 80000), std::vector<int64_t>{});
}

}  // namespace
}  // namespace sonmark
