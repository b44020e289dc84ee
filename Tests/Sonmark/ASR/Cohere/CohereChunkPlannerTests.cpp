/*
 * Checks how a recording is split into half-open sample ranges and how the texts of those ranges
 * are put back together. Exact tables pin the cut positions for silent input, where only the
 * arithmetic matters, and synthetic signals then check that the energy search picks the expected
 * window. Signals too irregular to list by hand go through one invariant checker instead. Sample
 * positions are absolute, so each range's end is the next one's start.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonmark/ASR/Cohere/CohereAudioChunkPlanner.h"
#include "Support/Fixtures/ASR/CohereFixtures.h"

using namespace sonmark;
using Chunk = CohereAudioChunkPlanner::Chunk;
namespace fixture = sonmark::testing::cohere;

namespace {

// Every invariant of a plan.
void expectValidPlan(const std::vector<Chunk>& chunks, int64_t count, int64_t maxAudioSamples, int64_t searchLength) {
  // The fatal assertion stops this helper before front() and back() would read an empty vector. It
  // returns from the helper only, so the calling test goes on.
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().startSample, 0);
  EXPECT_EQ(chunks.back().endSample, count);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const int64_t length = chunks[i].endSample - chunks[i].startSample;
    EXPECT_GE(length, 1);
    EXPECT_LE(length, maxAudioSamples);
    if (i > 0) {
      // Strict equality rules out both a gap, which would lose audio, and an overlap, which would
      // transcribe audio twice.
      EXPECT_EQ(chunks[i].startSample, chunks[i - 1].endSample);
    }
    // The last chunk takes whatever remains and may be shorter. Earlier ones end no sooner than
    // the search region's start: with 480000 and 80000 that is at least 400000 samples.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(length, maxAudioSamples - searchLength);
    }
  }
}

}  // namespace

TEST(CohereChunkPlannerTests, Plans) {
  struct Case {
    const char* name;
    int64_t count;
    int64_t sampleRate;
    int64_t maxAudioSamples;
    // The search length is in seconds and scales with the sample rate (5 s at 16000 Hz is 80000
    // samples), while the maximum and the window are in samples.
    double searchSeconds;
    int64_t window;
    std::vector<Chunk> expected;
  };
  // Cutting repeats from each new start until the rest fits. In the "window 0" row the search is
  // 0.5 s at 10 Hz, 5 samples, so cuts fall at 5, 10 and 15, and the remaining 10 samples equal
  // the maximum and form the last chunk. The clamped row cuts at the middle of [1, 1000), which is
  // 500. A NaN search length acts like a search of one sample: 10 - 1 gives the cut at 9.
  const std::vector<Case> cases = {
      {"no samples", 0, 16000, 480000, 5, 1600, {}},
      {"sample rate 0", 10, 0, 480000, 5, 1600, {}},
      {"max samples 0", 10, 16000, 0, 5, 1600, {}},
      {"exactly one chunk", 480000, 16000, 480000, 5, 1600, {{0, 480000}}},
      // Silence: every window scores 0 and the cut is the region's start (480000 - 80000).
      {"one sample more", 480001, 16000, 480000, 5, 1600, {{0, 400000}, {400000, 480001}}},
      // Search 100 s at 16 kHz is clamped to 999; the region [1, 1000) is shorter than the window.
      {"search clamped, midpoint", 2500, 16000, 1000, 100, 1600, {{0, 500}, {500, 1000}, {1000, 1500}, {1500, 2500}}},
      // Region of 3000 samples, window 1600: only the window at its start is examined.
      {"one whole window", 20000, 1000, 10000, 3, 1600, {{0, 7000}, {7000, 14000}, {14000, 20000}}},
      {"max samples 1", 3, 16000, 1, 5, 1600, {{0, 1}, {1, 2}, {2, 3}}},
      // A window below one sample is taken as one sample.
      {"window 0", 25, 10, 10, 0.5, 0, {{0, 5}, {5, 10}, {10, 15}, {15, 25}}},
      {"window -3", 25, 10, 10, 0.5, -3, {{0, 5}, {5, 10}, {10, 15}, {15, 25}}},
      {"NaN search length", 25, 10, 10, std::nan(""), 1, {{0, 9}, {9, 18}, {18, 25}}},
  };
  for (const auto& c : cases) {
    const std::vector<float> samples(static_cast<std::size_t>(c.count), 0.0f);
    const auto chunks = CohereAudioChunkPlanner::makeChunks(samples, c.sampleRate, c.maxAudioSamples, c.searchSeconds, c.window);
    EXPECT_EQ(chunks, c.expected) << c.name;
  }
}

TEST(CohereChunkPlannerTests, CutsAtTheQuietestWindow) {
  // 80,000-sample region, 1,600-sample windows: 50 candidates; the quiet one is window 37.
  std::vector<float> samples(500000, 0.5f);
  // Windows are counted from zero at the region's start, so the expected cut is 400000 + 59200 =
  // 459200. The 40800 samples after it fit in one chunk, hence two chunks in all.
  const int64_t quiet = 400000 + 37 * 1600;
  for (int64_t i = quiet; i < quiet + 1600; ++i) samples[i] = 0.01f;
  // A quieter stretch that straddles two windows does not win over a whole quiet window.
  for (int64_t i = 400000 + 10 * 1600 + 800; i < 400000 + 11 * 1600 + 800; ++i) samples[i] = 0.0f;
  // A NaN window never wins.
  samples[400000 + 3 * 1600] = std::nanf("");
  auto chunks = CohereAudioChunkPlanner::makeChunks(samples, 16000, 480000, 5, 1600);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].endSample, quiet);
  expectValidPlan(chunks, 500000, 480000, 80000);

  // Equal windows: the earliest wins.
  for (int64_t i = 400000 + 45 * 1600; i < 400000 + 46 * 1600; ++i) samples[i] = 0.01f;
  chunks = CohereAudioChunkPlanner::makeChunks(samples, 16000, 480000, 5, 1600);
  // Window 45 starts at 472000 and is now as quiet as window 37. A comparison that let ties
  // replace the best window would move the cut there.
  EXPECT_EQ(chunks[0].endSample, quiet);
}

TEST(CohereChunkPlannerTests, ToneWithASilentGapIsCutAtTheRegionsFirstSilentWindow) {
  const auto samples = fixture::threeWords();
  const auto chunks = CohereAudioChunkPlanner::makeChunks(samples, 16000, 16000, 0.5, 1600);
  // The first region is [8000, 16000) with windows at 8000, 9600, 11200, 12800 and 14400; the
  // third is the first silent one. The second region starts at 11200 + 8000 = 19200, and its third
  // window gives 22400. The last 14400 samples fit whole.
  EXPECT_EQ(chunks, (std::vector<Chunk>{{0, 11200}, {11200, 22400}, {22400, 36800}}));
  expectValidPlan(chunks, 36800, 16000, 8000);

  // A long recording with tones and gaps keeps every invariant.
  std::vector<float> long_;
  // Gaps are 500 to 762 samples, shorter than a 1600-sample window, so no window is silent
  // throughout and each cut has to be chosen among windows that contain tone.
  for (int i = 0; i < 40; ++i) {
    const auto part = fixture::tone(0.1f * static_cast<float>(i % 7 + 1), 3000 + 997 * (i % 5));
    long_.insert(long_.end(), part.begin(), part.end());
    long_.insert(long_.end(), static_cast<std::size_t>(500 + 131 * (i % 3)), 0.0f);
  }
  expectValidPlan(CohereAudioChunkPlanner::makeChunks(long_, 16000, 16000, 0.5, 1600),
                  static_cast<int64_t>(long_.size()), 16000, 8000);
}

TEST(CohereChunkPlannerTests, JoinsTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string expected;
  };
  // Pieces are trimmed and blank ones dropped before a separator is chosen. The space is left out
  // next to an ideograph on either side, between kana and ideographs, and before punctuation, but
  // a symbol such as "$" keeps it. Hangul, full-width letters and the CJK comma also keep it, so
  // the exception is narrower than East Asian text in general.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"blank pieces dropped", {"hello ", "", " world"}, "hello world"},
      {"only white space", {"  ", "\n"}, ""},
      {"line breaks and separators trimmed", {"\r\n\u2028one\u0085", "\u3000two\u00a0"}, "one two"},
      {"a tab is not trimmed", {"\tone", "two\t"}, "\tone two\t"},
      {"kana then ideograph", {"\u3042", "\u4E00"}, "\u3042\u4E00"},
      {"Latin then ideograph", {"word", "\u4E00\u4E8C"}, "word\u4E00\u4E8C"},
      {"ideograph then Latin", {"\u4E00", "word"}, "\u4E00word"},
      {"katakana and extension A", {"\u30FF", "\u3400"}, "\u30FF\u3400"},
      {"compatibility ideograph", {"a", "\uF900"}, "a\uF900"},
      {"before punctuation", {"word", ", next"}, "word, next"},
      {"after a comma", {"word,", "next"}, "word, next"},
      {"before an opening quote", {"said", "\u00ABhi\u00BB"}, "said\u00ABhi\u00BB"},
      {"before a dash", {"a", "- b"}, "a- b"},
      {"before a symbol", {"cost", "$5"}, "cost $5"},
      {"Hangul", {"\uC548\uB155", "\uD558\uC138\uC694"}, "\uC548\uB155 \uD558\uC138\uC694"},
      {"full-width forms", {"\uFF21", "\uFF22"}, "\uFF21 \uFF22"},
      {"CJK symbols block", {"\u3001", "x"}, "\u3001 x"},
      {"three pieces", {"one", "two", "three"}, "one two three"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CohereAudioChunkPlanner::joinChunkTexts(c.texts), c.expected) << c.name;
  }
}
