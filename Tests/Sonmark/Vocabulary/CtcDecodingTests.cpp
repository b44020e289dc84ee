/*
 * Checks how CTC output becomes text, first by taking the best id of each frame and then by beam
 * search with an optional language model. Most inputs come from row(), which makes one id dominate
 * its frame, so the expected text follows from the id sequence. Runs of one id collapse, the blank
 * separates repeats, and the word mark turns into a space between words.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"
#include "Sonmark/Vocabulary/CtcDecoding.h"

namespace sonmark {
namespace {

const std::string kMark = "\xE2\x96\x81";
constexpr float kInf = std::numeric_limits<float>::infinity();

// A row whose best entry is `id` (log 0.9) and the rest share what is left.
std::vector<float> row(std::size_t size, std::int64_t id) {
  // The other entries split the remaining 0.1 evenly, about 0.0143 each for size 8. The size must
  // be above 1 and the id inside the row.
  std::vector<float> values(size, std::log(0.1f / static_cast<float>(size - 1)));
  values[static_cast<std::size_t>(id)] = std::log(0.9f);
  return values;
}

TEST(CtcDecodingTests, GreedyAndTokenIds) {
  const CtcVocabulary vocabulary = {{3, kMark + "hel"}, {4, "lo"}, {5, kMark + "world"}, {7, "x"}};
  // Id 99 is absent from the vocabulary and is skipped, and the leading word mark leaves no space
  // at the start.
  EXPECT_EQ(decodeCtcTokenIds({3, 4, 99, 5}, vocabulary), "hello world");
  // The first two 5s collapse into one, and the blank at frame 2 lets the last 5 count again. In
  // the next case an empty row does not break the run.
  EXPECT_EQ(ctcGreedyDecode({row(8, 5), row(8, 5), row(8, 0), row(8, 5)}, {{5, "a"}}, 0), "aa");
  EXPECT_EQ(ctcGreedyDecode({row(8, 5), {}, row(8, 5)}, {{5, "a"}}, 0), "a");
  std::vector<float> tie(8, -5.0f);
  tie[3] = tie[7] = -0.1f;
  EXPECT_EQ(ctcGreedyDecode({tie}, {{3, "three"}, {7, "seven"}}, 0), "three");

  auto array = MLMultiArray::make({1, 4, 8}, MLMultiArrayDataType::float32);
  const std::vector<std::int64_t> ids = {5, 5, 0, 5};
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const auto values = row(8, ids[t]);
    for (std::size_t v = 0; v < 8; ++v) array->setFloat(t * 8 + v, values[v]);
  }
  EXPECT_EQ(ctcGreedyDecode(*array, {{5, "a"}}, 0), "aa");
  EXPECT_EQ(ctcGreedyDecode(*MLMultiArray::make({4, 8}, MLMultiArrayDataType::float32), {{0, "a"}}, 1), "");
  // Minus infinity is the log of zero, so adding it leaves the other operand unchanged.
  EXPECT_FLOAT_EQ(logAddExp(-kInf, -1.0f), -1.0f);
  EXPECT_NEAR(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6f);
}

TEST(CtcDecodingTests, BeamSearch) {
  const CtcVocabulary vocabulary = {{1, kMark + "a"}, {2, "b"}};
  const std::vector<std::vector<float>> frames = {row(3, 1), row(3, 1), row(3, 0), row(3, 2)};
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 0.0f, 0.0f, 0, 2), "ab");
  // With zero or negative counts in the fourth or last argument the search yields empty text.
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 0.0f, 0.0f, 0, 0), "");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 0, 0.0f, 0.0f, 0, 2), "");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, -3, 0.0f, 0.0f, 0, -1), "");
  EXPECT_EQ(ctcBeamSearch({}, vocabulary, nullptr, 4, 0.0f, 0.0f, 0, 2), "");
  // A row shorter than the first reads as -inf past its end rather than beyond it.
  EXPECT_EQ(ctcBeamSearch({row(3, 1), {std::log(0.9f)}}, vocabulary, nullptr, 4, 0.0f, 0.0f, 0, 2), "a");
}

TEST(CtcDecodingTests, LanguageModelPrefersTheLikelierWord) {
  // Two frames: "▁good"/"▁god" nearly tied, then "▁day". The model knows "good day".
  const CtcVocabulary vocabulary = {{1, kMark + "good"}, {2, kMark + "god"}, {3, kMark + "day"}};
  std::vector<float> first(4, std::log(0.02f));
  first[1] = std::log(0.45f);
  first[2] = std::log(0.51f);
  std::vector<float> second(4, std::log(0.02f));
  second[3] = std::log(0.94f);
  ARPALanguageModel lm;
  lm.unigrams = {{"good", {-1.0f, -0.1f}}, {"god", {-6.0f, 0.0f}}, {"day", {-2.0f, 0.0f}}};
  lm.bigrams["good"]["day"] = {-0.5f, 0.0f};
  // Without a model the acoustics decide, 0.51 against 0.45. With it, "good day" scores -1.0 - 0.5
  // = -1.5 while "god day" gets -6.0 - 2.0 = -8.0, which far outweighs the acoustic gap ln(0.51 /
  // 0.45), about 0.13.
  EXPECT_EQ(ctcBeamSearch({first, second}, vocabulary, nullptr, 4, 1.0f, 0.0f, 0, 3), "god day");
  EXPECT_EQ(ctcBeamSearch({first, second}, vocabulary, &lm, 4, 1.0f, 0.5f, 0, 3), "good day");
}

}  // namespace
}  // namespace sonmark
