/*
 * Tests how token timings are grouped into words and how the audio around a chosen word is cut
 * out. A word is chosen by index or by its text and occurrence, its times are padded, and the
 * result is converted to sample positions held inside the audio. A second part checks which words
 * a time range substantially overlaps, first on a small list and then by comparing an index with
 * the plain scan on random words.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Sonmark/Vocabulary/WordAudioChunks.h"

namespace sonmark {
namespace {

namespace extractor = WordAudioChunkExtractor;
const std::string kMark = "\xE2\x96\x81";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<TokenTiming> timings(const std::vector<std::tuple<std::string, double, double, float>>& tokens) {
  std::vector<TokenTiming> out;
  for (const auto& [text, start, end, confidence] : tokens) out.emplace_back(text, 0, start, end, confidence);
  return out;
}

// Each sample holds its own position, so the first sample of a chunk shows where it was cut.
// Floats represent these small whole numbers exactly.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i);
  return samples;
}

// Returns the message of an extractor error, or an empty string if the body finishes normally.
// Other exceptions pass through and fail the test.
std::string failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const WordAudioChunkExtractorError& error) {
    return error.what();
  }
  return {};
}

TEST(WordAudioChunksTests, WordsFromTokens) {
  const auto words = extractor::words(timings({{kMark + "Hel", 0.0, 0.2, 0.8f}, {"<blank>", 0.2, 0.2, 0.0f},
                                               {"lo", 0.2, 0.3, 0.6f}, {"", 0.3, 0.3, 0.0f},
                                               {kMark + "world", 0.4, 0.35, 1.0f}, {"<pad>", 0.6, 0.6, 0.0f}}));
  ASSERT_EQ(words.size(), 2u);
  // The confidence is the mean over tokens with text, (0.8 + 0.6) / 2. The blank and empty tokens
  // carry 0 and would pull it down if they counted.
  EXPECT_EQ(words[0], (TimedTranscriptWord{"Hello", 0.0, 0.3, (0.8f + 0.6f) / 2.0f}));
  // An end before the start makes the start the word's end.
  EXPECT_EQ(words[1], (TimedTranscriptWord{"world", 0.4, 0.4, 1.0f}));
  EXPECT_TRUE(extractor::words({}).empty());
  EXPECT_TRUE(extractor::words(timings({{"<blank>", 0.0, 0.1, 1.0f}})).empty());
  EXPECT_EQ(extractor::normalizedWord("Don't!"), extractor::normalizedWord("dont"));
}

TEST(WordAudioChunksTests, Extraction) {
  const auto tokens = timings({{kMark + "hello", 0.2, 0.5, 1.0f}, {kMark + "big", 0.6, 0.9, 1.0f},
                               {kMark + "HELLO!", 1.0, 1.5, 1.0f}});
  const auto audio = ramp(48000);
  // Words are compared in normalized form, so "hello" is the first occurrence and "HELLO!" the
  // second. Padding of 0.1 s widens 1.0 to 1.5 into 0.9 to 1.6, which at 16000 Hz is samples 14400
  // to 25600, end excluded.
  const auto chunk = extractor::extract("HELLO!", 2, tokens, audio, 16000.0, 0.1);
  EXPECT_EQ(chunk.wordIndex, 2);
  EXPECT_EQ(chunk.occurrence, 2);
  EXPECT_DOUBLE_EQ(chunk.extractionStartTime, 0.9);
  EXPECT_DOUBLE_EQ(chunk.extractionEndTime, 1.6);
  EXPECT_EQ(chunk.sampleStart, 14400);
  EXPECT_EQ(chunk.sampleEnd, 25600);
  ASSERT_EQ(chunk.samples.size(), 11200u);
  EXPECT_EQ(chunk.samples.front(), 14400.0f);

  // Negative padding counts as none: the word's own 0.6 s to 0.9 s gives 9600 to 14400.
  const auto own = extractor::extract(1, tokens, audio, 16000.0, -1.0);
  EXPECT_EQ(own.occurrence, 1);
  EXPECT_EQ(own.sampleStart, 9600);
  EXPECT_EQ(own.sampleEnd, 14400);
  const auto early = extractor::extract(0, tokens, audio, 16000.0, 0.5);
  // 0.2 minus 0.5 would be negative, so the start is held at 0.
  EXPECT_EQ(early.extractionStartTime, 0.0);

  EXPECT_EQ(failure([&] { extractor::extract("hello", 1, tokens, audio, 0.0, 0.0); }),
            "Sample rate must be positive; received 0.0.");
  EXPECT_EQ(failure([&] { extractor::extract("hello", 0, tokens, audio, 16000.0, 0.0); }),
            "Occurrence must be 1 or greater; received 0.");
  EXPECT_EQ(failure([&] { extractor::extract(5, tokens, audio, 16000.0, 0.0); }),
            "Word index 5 is outside the timed transcript.");
  EXPECT_EQ(failure([&] { extractor::extract("cat", 3, tokens, audio, 16000.0, 0.0); }),
            "Could not find occurrence 3 of 'cat' in the timed transcript.");
  // Missing timings are reported before the search for the word, so the message does not say that
  // "cat" was not found.
  EXPECT_EQ(failure([&] { extractor::extract("cat", 1, {}, audio, 16000.0, 0.0); }),
            "The transcription did not return token timings.");
}

TEST(WordAudioChunksTests, NonFiniteTimesAndRatesStayInsideTheAudio) {
  const auto audio = ramp(1000);
  const auto nanStart = extractor::extract(0, timings({{kMark + "a", kNaN, 0.02, 1.0f}}), audio, 16000.0, 0.0);
  // A NaN start also makes the word's end (the larger of start and end) NaN: both become 0.
  EXPECT_EQ(nanStart.sampleStart, 0);
  EXPECT_EQ(nanStart.sampleEnd, 0);
  // A NaN end falls back to the start, 0.01 s or sample 160, which leaves an empty chunk.
  const auto nanEnd = extractor::extract(0, timings({{kMark + "a", 0.01, kNaN, 1.0f}}), audio, 16000.0, 0.0);
  EXPECT_EQ(nanEnd.sampleStart, 160);
  EXPECT_EQ(nanEnd.sampleEnd, 160);
  const auto infinite = extractor::extract(0, timings({{kMark + "a", 0.01, kInf, 1.0f}}), audio, kInf, 0.0);
  // With an infinite rate and end no exact position is expected, just an ordered range within the
  // 1000 samples.
  EXPECT_LE(infinite.sampleEnd, 1000);
  EXPECT_GE(infinite.sampleEnd, infinite.sampleStart);
}

TEST(WordAudioChunksTests, OverlapRuleAndIndex) {
  const std::vector<TimedTranscriptWord> words = {{"a", 1.0, 2.0, 1.0f}, {"b", 2.0, 2.0, 1.0f}};
  // The shared part is measured against the word, not the range: 0.5 s of a one-second word is
  // 0.5, while 0.5 of the 1.5 s range would fail 0.4. The share must exceed the ratio, so 0.5
  // itself is not enough. The zero-length word is not returned.
  EXPECT_EQ(extractor::substantiallyOverlappingWordIndices(words, 1.5, 3.0, 0.4), (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(extractor::substantiallyOverlappingWordIndices(words, 1.5, 3.0, 0.5).empty());
  EXPECT_TRUE(extractor::substantiallyOverlappingWordIndices(words, 0.0, 3.0, 2.0).empty());
  EXPECT_TRUE(extractor::substantiallyOverlappingWordIndices(words, 3.0, 1.0, 0.0).empty());

  // The fixed seed repeats the same draws on each run, so a failure can be reproduced.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> time(0.0, 20.0);
  std::vector<TimedTranscriptWord> many;
  for (int k = 0; k < 200; ++k) {
    const double start = time(random);
    many.push_back({"w", start, start + time(random) / 10.0, 1.0f});
  }
  std::vector<TimedTranscriptWord> withNaN = many;
  // One NaN time is enough to make the index use linear lookup. The change is made on a copy, so
  // the first list keeps testing the fast path.
  withNaN[17].endTime = kNaN;
  for (const auto* list : {&many, &withNaN}) {
    const WordAudioOverlapIndex index(*list);
    EXPECT_EQ(index.requiresLinearLookup(), list == &withNaN);
    for (int q = 0; q < 100; ++q) {
      const double start = time(random);
      const double end = start + time(random) / 4.0;
      for (const double ratio : {0.0, 0.3, 0.5, kNaN}) {
        // Whole vectors are compared, so the index must return the same word numbers in the same
        // order as the scan.
        EXPECT_EQ(index.substantiallyOverlappingWordIndices(start, end, ratio),
                  extractor::substantiallyOverlappingWordIndices(*list, start, end, ratio));
      }
    }
    EXPECT_EQ(index.substantiallyOverlappingWordIndices(-kInf, kInf, 0.0),
              extractor::substantiallyOverlappingWordIndices(*list, -kInf, kInf, 0.0));
  }
}

}  // namespace
}  // namespace sonmark
