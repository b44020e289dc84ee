/*
 * Checks the planning of overlapping audio windows and the merging of the token spans decoded from
 * them. makeChunks cuts the audio into windows; where two neighbours overlap, lcsAnchors pairs
 * equal tokens and fuseOverlap keeps the better-placed side of each piece, judged by quality.
 * alignmentMergedSpans applies this across all the windows, while overlapDiagnostics counts the
 * spans in each overlap. The tests are mostly tables of small cases, with windows of 10 s and
 * token numbers that serve as names.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteChunking.h"

namespace sonmark {
namespace {

using Span = GraniteTokenSpan;
using Chunk = GraniteChunkWindow;

// A window of whole seconds at 100 Hz.
Chunk chunk(int64_t index, double start, double end, double window = 10.0) {
  // Seconds become samples, so chunk(1, 8, 18) is {1, 800, 1800, 1000, 100}. The window length
  // stays at 10 s even for a window that ends early, such as chunk(2, 16, 20) with 400 samples.
  return {index, static_cast<int64_t>(start * 100), static_cast<int64_t>(end * 100), static_cast<int64_t>(window * 100), 100};
}

// The first field is id + 1 and decodeID is id, so code that mixed up the two would give different
// numbers in ids().
Span span(int64_t id, double start, double end, int64_t chunkIndex) { return {id + 1, id, start, end, chunkIndex}; }

std::vector<int64_t> ids(const std::vector<Span>& spans) {
  std::vector<int64_t> out;
  for (const auto& s : spans) out.push_back(s.decodeID);
  return out;
}

TEST(GraniteChunkingTest, PlansWindowsAndLeavesAShortTail) {
  struct Case {
    int64_t samples;
    std::vector<std::pair<int64_t, int64_t>> windows;
  };
  // A window is 160000 samples and the next one starts 128000 later, 10 s less the 2 s overlap.
  // With 176000 samples, 16000 remain after the first window, exactly the 1 s minimum, and get no
  // window; one more sample brings a second. The minimum does not apply to the first window, so a
  // single sample still gets one.
  const std::vector<Case> cases = {
      {160000, {{0, 160000}}},
      {176000, {{0, 160000}}},  // the last second is left out
      {176001, {{0, 160000}, {128000, 176001}}},
      {1, {{0, 1}}},
      {400000, {{0, 160000}, {128000, 288000}, {256000, 400000}}},
  };
  for (const auto& c : cases) {
    const auto chunks = GraniteChunking::makeChunks(c.samples, 16000, 10, 2.0, 1.0);
    ASSERT_EQ(chunks.size(), c.windows.size()) << c.samples;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, static_cast<int64_t>(i));
      EXPECT_EQ(chunks[i].startSample, c.windows[i].first);
      EXPECT_EQ(chunks[i].endSample, c.windows[i].second);
      // The nominal length is kept even when endSample is cut off at the end of the audio.
      EXPECT_EQ(chunks[i].windowSamples, 160000);
    }
  }
}

TEST(GraniteChunkingTest, PlanningErrors) {
  const auto failure = [](int64_t samples, double overlap) -> std::string {
    try {
      GraniteChunking::makeChunks(samples, 16000, 10, overlap, 1.0);
    } catch (const GraniteAsrError& error) {
      return error.what();
    }
    return "no error";
  };
  // An overlap as long as the window would leave a step of zero, and planning would never advance.
  // A negative overlap is refused with the same text.
  EXPECT_EQ(failure(16000, 10.0), "Invalid Granite audio: Overlap must be smaller than window");
  EXPECT_EQ(failure(16000, -0.5), "Invalid Granite audio: Overlap must be smaller than window");
  // Both arguments are bad here; the empty audio is reported first.
  EXPECT_EQ(failure(0, 10.0), "Invalid Granite audio: Audio is empty");
  EXPECT_EQ(failure(0, 2.0), "Invalid Granite audio: Audio is empty");
}

TEST(GraniteChunkingTest, LcsAnchorsAndTheTieWalk) {
  struct Case {
    std::vector<int64_t> a, b;
    std::vector<std::pair<std::size_t, std::size_t>> anchors;
  };
  // Each anchor is a pair of positions, the first in a and the second in b. For {5, 5} against {5}
  // the first 5 is paired, because equal elements are taken as soon as they meet.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {2, 3, 4}, {{1, 0}, {2, 1}}},
      {{}, {1}, {}},
      {{1}, {}, {}},
      {{1, 2}, {2, 1}, {{1, 0}}},  // a tie skips the left element: 2 matches, not 1
      {{5, 5}, {5}, {{0, 0}}},
      {{7, 8, 9}, {1, 2}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GraniteChunking::lcsAnchors(c.a, c.b), c.anchors);
}

TEST(GraniteChunkingTest, FusionKeepsTheBetterSideOfEachPiece) {
  // Windows [0, 10) and [8, 18): overlap [8, 10). Left quality of a span at 9 s is 0.2, right 0.2.
  const Chunk left = chunk(0, 0, 10), right = chunk(1, 8, 18);
  // fused lists the expected tokens and chunks the window each was taken from, which tells apart
  // two copies of the same anchor.
  struct Case {
    const char* name;
    std::vector<Span> left, right;
    std::vector<int64_t> fused;
    std::vector<int64_t> chunks;
  };
  const std::vector<Case> cases = {
      // Left gap "1" at 8.2 s (quality 0.36): kept. Anchors 2 and 3 at 8.6/9.6: left 0.28/0.08,
      // right 0.12/0.32: 2 from the left, 3 from the right. Right rest "4" at 9.9 s (0.38): kept.
      {"anchors and lone gaps kept",
       {span(1, 8.1, 8.3, 0), span(2, 8.5, 8.7, 0), span(3, 9.5, 9.7, 0)},
       {span(2, 8.5, 8.7, 1), span(3, 9.5, 9.7, 1), span(4, 9.8, 10.0, 1)},
       {1, 2, 3, 4},
       {0, 0, 1, 1}},
      // Left gap "1" at 9.95 s (quality 0.01): dropped. Anchor 2 at 9.1 s: left 0.18, right 0.22,
      // so the right one. Right rest "4" at 8.05 s (0.01): dropped.
      {"lone gaps below 0.2 dropped",
       {span(1, 9.9, 10.0, 0), span(2, 9.0, 9.2, 0)},
       {span(2, 9.0, 9.2, 1), span(4, 8.0, 8.1, 1)},
       {2},
       {1}},
      // Equal average quality (mirror positions): the left gap wins, the right one is dropped.
      {"equal gaps: the left one",
       {span(5, 8.9, 9.1, 0)},
       {span(6, 8.9, 9.1, 1)},
       {5},
       {0}},
      {"empty left", {}, {span(6, 9.5, 9.6, 1), span(7, 8.5, 8.6, 1)}, {6, 7}, {1, 1}},
  };
  // In the last case the left side is empty and the right spans come back untouched: their order
  // is kept though 6 lies later than 7, and 7 stays although its quality is only 0.11, below the
  // 0.2 limit for lone gaps.
  for (const auto& c : cases) {
    const auto fused = GraniteChunking::fuseOverlap(c.left, c.right, left, right);
    EXPECT_EQ(ids(fused), c.fused) << c.name;
    std::vector<int64_t> chunks;
    for (const auto& s : fused) chunks.push_back(s.chunkIndex);
    EXPECT_EQ(chunks, c.chunks) << c.name;
  }
}

TEST(GraniteChunkingTest, MergingWindowsAndDiagnostics) {
  const std::vector<Chunk> chunks = {chunk(0, 0, 10), chunk(1, 8, 18), chunk(2, 16, 20)};
  const std::vector<std::vector<Span>> decoded = {
      {span(1, 2, 3, 0), span(2, 8.8, 9.0, 0), span(9, 9.9, 10.0, 0)},
      {span(2, 8.8, 9.0, 1), span(3, 12, 13, 1), span(4, 16.5, 16.7, 1)},
      // The first span's midpoint is the overlap's end (18): not fused, it is window 2's own.
      {span(4, 16.5, 16.7, 2), span(5, 17.9, 18.1, 2), span(6, 19, 19.5, 2)},
  };
  const auto merged = GraniteChunking::alignmentMergedSpans(chunks, decoded);
  // Token 9 sits at 9.95 s, at the very edge of window 0, with a quality of 0.01 and no partner in
  // window 1, so fusion drops it. Tokens 2 and 4 were each decoded twice and appear once.
  EXPECT_EQ(ids(merged), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  const auto diagnostics = GraniteChunking::overlapDiagnostics(chunks, decoded);
  ASSERT_EQ(diagnostics.size(), 2u);
  // Window 0 has two spans in [8, 10), tokens 2 and 9, and window 1 has one. Token 9 counts
  // although the merge drops it.
  EXPECT_EQ(diagnostics[0], (GraniteOverlapDiagnostic{0, 1, 8, 10, 2, 1}));
  EXPECT_EQ(diagnostics[1], (GraniteOverlapDiagnostic{1, 2, 16, 18, 1, 1}));

  // One window: its spans in span order, no diagnostics.
  const std::vector<Chunk> one = {chunk(0, 0, 10)};
  const std::vector<std::vector<Span>> single = {{span(3, 5, 6, 0), span(1, 1, 2, 0)}};
  EXPECT_EQ(ids(GraniteChunking::alignmentMergedSpans(one, single)), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(GraniteChunking::overlapDiagnostics(one, single).empty());
  // A window without any decoded list gives an empty result.
  EXPECT_TRUE(GraniteChunking::alignmentMergedSpans(one, {}).empty());
}

TEST(GraniteChunkingTest, TouchingWindowsKeepTheirOwnSpans) {
  const std::vector<Chunk> chunks = {chunk(0, 0, 10), chunk(1, 10, 20)};
  const std::vector<std::vector<Span>> decoded = {{span(1, 9, 9.5, 0)}, {span(2, 10.2, 10.4, 1)}};
  // Neither span goes through fusion. At qualities of 0.15 and 0.06 both would fall below the
  // limit for lone gaps.
  EXPECT_EQ(ids(GraniteChunking::alignmentMergedSpans(chunks, decoded)), (std::vector<int64_t>{1, 2}));
  const auto diagnostics = GraniteChunking::overlapDiagnostics(chunks, decoded);
  // The pair is still reported, with an overlap of zero length and no spans.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], (GraniteOverlapDiagnostic{0, 1, 10, 10, 0, 0}));
}

TEST(GraniteChunkingTest, QualityIsOneAtTheCentreAndZeroAtTheEdges) {
  const Chunk c = chunk(0, 0, 10);
  EXPECT_DOUBLE_EQ(GraniteChunking::quality(span(1, 4.9, 5.1, 0), c), 1.0);
  EXPECT_DOUBLE_EQ(GraniteChunking::quality(span(1, 9.9, 10.1, 0), c), 0.0);
  // The midpoint 11.5 s is outside the window, where the straight line would give -0.3; the result
  // stops at zero.
  EXPECT_DOUBLE_EQ(GraniteChunking::quality(span(1, 11, 12, 0), c), 0.0);
  // No spans give zero instead of a division by zero.
  EXPECT_DOUBLE_EQ(GraniteChunking::averageQuality({}, c), 0.0);
  // A shortened last window has a shorter half length.
  EXPECT_DOUBLE_EQ(GraniteChunking::quality(span(1, 0.9, 1.1, 0), chunk(0, 0, 2)), 1.0);
}

}  // namespace
}  // namespace sonmark
