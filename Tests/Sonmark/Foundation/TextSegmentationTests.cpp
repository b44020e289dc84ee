/*
 * Checks language guessing by script and the splitting of text into sentences and words. Ranges
 * are byte offsets into the UTF-8 text with an exclusive end, so the tests cut the original string
 * with them directly.
 */
#include <gtest/gtest.h>

#include "Sonmark/Foundation/TextSegmentation.h"

namespace {

using namespace sonmark::unicode;

TEST(TextSegmentationTests, LanguageByScriptMajority) {
  EXPECT_EQ(dominantLanguage(""), "en");
  // Text without letters has no script to count and falls back to English, as empty text does.
  EXPECT_EQ(dominantLanguage("42 !"), "en");
  EXPECT_EQ(dominantLanguage("Hello, world"), "en");
  // Six Cyrillic letters outweigh two Latin ones.
  EXPECT_EQ(dominantLanguage("\u041F\u0440\u0438\u0432\u0435\u0442 ok"), "ru");
  EXPECT_EQ(dominantLanguage("\u3053\u3093\u306B\u3061\u306F"), "ja");
}

TEST(TextSegmentationTests, SentencesCoverTheTextInByteOffsets) {
  const std::string text = "Caf\u00e9 open. Mr. Who came! Fine";
  const auto ranges = sentenceRanges(text);
  ASSERT_EQ(ranges.size(), 3u);
  // The first sentence has 11 characters including its trailing space, but é takes two bytes, so
  // it ends at 12.
  EXPECT_EQ(ranges[0], (TextRange{0, 12}));
  EXPECT_EQ(text.substr(ranges[1].begin, ranges[1].end - ranges[1].begin), "Mr. Who came! ");
  EXPECT_EQ(ranges[2].end, text.size());
  EXPECT_TRUE(sentenceRanges("").empty());
}

TEST(TextSegmentationTests, PunctuationSegments) {
  const std::string text = "one, two\u2014x $5";
  std::vector<std::pair<std::string, bool>> segments;
  for (const auto& segment : wordSegments(text)) {
    segments.emplace_back(text.substr(segment.range.begin, segment.range.end - segment.range.begin), segment.isPunctuation);
  }
  // The dollar sign is a symbol, not punctuation, and is split from the digit.
  const std::vector<std::pair<std::string, bool>> expected = {{"one", false}, {",", true},  {" ", false},
                                                              {"two", false}, {"\u2014", true}, {"x", false},
                                                              {" ", false},   {"$", false}, {"5", false}};
  EXPECT_EQ(segments, expected);
}

}  // namespace
