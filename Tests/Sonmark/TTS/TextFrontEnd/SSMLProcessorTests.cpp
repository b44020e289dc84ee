/*
 * Checks how SSML elements are found, replaced by plain text and, for phoneme elements, recorded
 * as pronunciation overrides. The parser lists elements from last to first, the processor replaces
 * them in that order, and each override is tied to a word index in the final text. Anything the
 * parser does not recognise stays in the text as written.
 */
#include <gtest/gtest.h>

#include "Sonmark/TTS/TextFrontEnd/SSMLProcessor.h"

using sonmark::SSMLProcessor;
using sonmark::SSMLTagParser;

namespace {

// Reduces a result to its word indices, in the order in which the overrides were returned.
std::vector<std::int64_t> indices(const sonmark::SSMLProcessingResult& result) {
  std::vector<std::int64_t> out;
  for (const auto& item : result.phoneticOverrides) out.push_back(item.wordIndex);
  return out;
}

}  // namespace

TEST(SSMLProcessorTests, PhonemeBecomesAnOverride) {
  const auto result = SSMLProcessor::process(R"(Say <phoneme alphabet="ipa" ph="t ə m ɑ t o">tomato</phoneme> twice)");
  EXPECT_EQ(result.text, "Say tomato twice");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  const auto& item = result.phoneticOverrides[0];
  // Indices start at 0, so "Say" is 0 and "tomato" 1.
  EXPECT_EQ(item.wordIndex, 1);
  EXPECT_EQ(item.tokens, (std::vector<std::string>{"t", "ə", "m", "ɑ", "t", "o"}));
  // Unlike tokens, this list keeps the blanks: 6 symbols and 5 spaces.
  EXPECT_EQ(item.scalarTokens,
            (std::vector<std::string>{"t", " ", "ə", " ", "m", " ", "ɑ", " ", "t", " ", "o"}));
  EXPECT_EQ(item.raw, "t ə m ɑ t o");
  EXPECT_EQ(item.word, "tomato");
}

TEST(SSMLProcessorTests, PhonemeWithoutSpacesIsOneToken) {
  const auto result = SSMLProcessor::process(R"(<phoneme ph="həˈloʊ"> hello </phoneme>)");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  // The text keeps the blanks around the content, while the override's word is trimmed.
  EXPECT_EQ(result.text, " hello ");
  EXPECT_EQ(result.phoneticOverrides[0].tokens, (std::vector<std::string>{"həˈloʊ"}));
  EXPECT_EQ(result.phoneticOverrides[0].scalarTokens.size(), 6u);
  EXPECT_EQ(result.phoneticOverrides[0].word, "hello");
  // An empty string gives one empty token, not an empty list; between real tokens, runs of blanks
  // yield nothing.
  EXPECT_EQ(SSMLProcessor::tokenizePhonemes(""), (std::vector<std::string>{""}));
  EXPECT_EQ(SSMLProcessor::tokenizePhonemes(" a  b\t"), (std::vector<std::string>{"a", "b"}));
}

TEST(SSMLProcessorTests, Replacements) {
  // An empty alias removes the content, and tag and attribute names match in either case. With
  // nested sub elements only the inner one is replaced, and the result is not scanned again, so
  // the outer tags remain.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(<sub alias="World Wide Web">WWW</sub>)", "World Wide Web"},
      {R"(a <sub alias="">WWW</sub>b)", "a b"},
      {"<SUB ALIAS='x'>y</SUB>", "x"},
      {R"(<say-as interpret-as="cardinal">42</say-as> items)", "forty-two items"},
      {R"(<say-as interpret-as="date" format="ymd">2024-12-25</say-as>)", "twenty twenty-four December twenty-fifth"},
      // Unrecognised, incomplete and nested markup stays as written.
      {R"(<phoneme alphabet="x-sampa">a</phoneme>)", R"(<phoneme alphabet="x-sampa">a</phoneme>)"},
      {R"(<speak>hi</speak> <break time="1s"/>)", R"(<speak>hi</speak> <break time="1s"/>)"},
      {"<sub>x</sub>", "<sub>x</sub>"},
      {R"(<sub alias="a"><sub alias="b">x</sub></sub>)", R"(<sub alias="a">b</sub>)"},
      {"<sub alias='a'>x</ sub>", "<sub alias='a'>x</ sub>"},
      {"1 < 2", "1 < 2"},
  };
  for (const auto& [input, expected] : cases) {
    const auto result = SSMLProcessor::process(input);
    EXPECT_EQ(result.text, expected) << input;
    EXPECT_TRUE(result.phoneticOverrides.empty()) << input;
  }
}

TEST(SSMLProcessorTests, AttributeValueEndsAtEitherQuote) {
  const auto result = SSMLProcessor::process(R"(<phoneme ph="it's">its</phoneme>)");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  // The value opens with a double quote, but the apostrophe already closes it, leaving "it".
  EXPECT_EQ(result.phoneticOverrides[0].raw, "it");
}

TEST(SSMLProcessorTests, WordIndicesCountTheReplacedText) {
  struct Case {
    std::string input;
    std::vector<std::int64_t> expected;
  };
  // "twenty-one cats" counts as twenty 0, one 1, cats 2, and "A B C b" puts "b" at 3. Inner
  // apostrophes do not split a word, while "#" and an emoji count as words of their own. A phoneme
  // inside a word takes that word's index, so "redo" gives 0.
  const std::vector<Case> cases{
      // The say-as expansion's words come before the phoneme; the hyphen parts "twenty-one".
      {R"(<say-as interpret-as="cardinal">21</say-as> <phoneme ph="x">cats</phoneme>)", {2}},
      {R"(<say-as interpret-as="characters">ABC</say-as> <phoneme ph="x">b</phoneme>)", {3}},
      {R"(rock'n'roll <phoneme ph="x">a</phoneme>)", {1}},
      {R"(# <phoneme ph="x">a</phoneme>)", {1}},
      {"\xF0\x9F\x98\x80 <phoneme ph=\"x\">a</phoneme>", {1}},
      {R"(re<phoneme ph="x">do</phoneme>)", {0}},
      {R"(<phoneme ph="x">a</phoneme> b <phoneme ph="y">c</phoneme>)", {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(indices(SSMLProcessor::process(c.input)), c.expected) << c.input;
}

TEST(SSMLProcessorTests, OverridesComeBackSortedAndEqualIndicesKeepReverseTextOrder) {
  const auto result = SSMLProcessor::process(R"(<phoneme ph="1">a</phoneme><phoneme ph="2">b</phoneme> c <phoneme ph="3">d</phoneme>)");
  EXPECT_EQ(result.text, "ab c d");
  ASSERT_EQ(result.phoneticOverrides.size(), 3u);
  // "a" and "b" are one word; elements are handled from the last to the first.
  EXPECT_EQ(result.phoneticOverrides[0].raw, "2");
  // Both have index 0, so the sort must leave them in the order in which they were handled.
  EXPECT_EQ(result.phoneticOverrides[1].raw, "1");
  EXPECT_EQ(result.phoneticOverrides[2].raw, "3");
  EXPECT_EQ(indices(result), (std::vector<std::int64_t>{0, 0, 2}));
}

TEST(SSMLProcessorTests, ParserListsElementsLastFirst) {
  const std::string text = R"(<sub alias="a">b</sub> <phoneme ph="p">c</phoneme> <say-as interpret-as="digits">1</say-as>)";
  // Working from the end keeps the offsets of earlier elements valid while later ones are replaced
  // by text of another length.
  const auto tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<sonmark::SSMLParsedTag::SayAs>(tags[0].type));
  EXPECT_TRUE(std::holds_alternative<sonmark::SSMLParsedTag::Phoneme>(tags[1].type));
  // The markup names no alphabet, so this is the default.
  EXPECT_EQ(std::get<sonmark::SSMLParsedTag::Phoneme>(tags[1].type).alphabet, "ipa");
  EXPECT_TRUE(std::holds_alternative<sonmark::SSMLParsedTag::Sub>(tags[2].type));
  EXPECT_EQ(tags[2].begin, 0u);
  // begin and end are offsets into the original text, with end just past the closing tag.
  EXPECT_EQ(text.substr(tags[0].begin, tags[0].end - tags[0].begin), R"(<say-as interpret-as="digits">1</say-as>)");
}
