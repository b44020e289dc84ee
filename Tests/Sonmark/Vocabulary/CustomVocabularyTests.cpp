/*
 * Checks how a custom vocabulary is read from JSON or from a plain text list, and which similarity
 * settings apply to a vocabulary of a given size. Each test writes a small file, loads it and
 * compares the terms and the captured warnings. The JSON path cleans terms and warns about odd
 * characters; the text path trims and splits lines and warns about nothing here. Malformed JSON
 * fails as a whole instead of giving a partial vocabulary.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Vocabulary/ContextBiasingConstants.h"
#include "Sonmark/Vocabulary/CustomVocabulary.h"
#include "Support/TestEnvironment.h"

using sonmark::ContextBiasingConstants;
using sonmark::CustomVocabularyContext;
using sonmark::CustomVocabularyDecodingError;
using sonmark::CustomVocabularyTerm;
using Aliases = std::optional<std::vector<std::string>>;

namespace {

// The folder and log capture are members, so each test starts with no files and no earlier
// messages.
class CustomVocabularyTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text, const std::string& name = "vocabulary") {
    const auto file = folder_.path() / name;
    // Opening truncates the file, so repeated calls with the default name replace the previous
    // content. Binary mode keeps line endings and invalid bytes exactly as given.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& entry : logs_.sink().entries()) {
      // Only this category counts, so messages from other components cannot disturb the
      // comparisons.
      if (entry.category == "CustomVocabulary") out.push_back(entry.message);
    }
    return out;
  }

  sonmark::testing::TemporaryDirectory folder_;
  sonmark::testing::ScopedLogCapture logs_;
};

TEST_F(CustomVocabularyTest, JsonDefaultsAndSettings) {
  const auto empty = CustomVocabularyContext::load(write(R"({"terms": []})"));
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_EQ(empty.alpha, 0.5f);
  EXPECT_EQ(empty.minCtcScore, -12.0f);
  EXPECT_EQ(empty.minSimilarity, 0.52f);
  EXPECT_EQ(empty.minCombinedConfidence, 0.54f);
  EXPECT_EQ(empty.minTermLength, 3);

  // A null setting counts as absent and keeps its default, 4.0 is accepted as the integer 4, and
  // an unknown key is ignored.
  const auto tuned = CustomVocabularyContext::load(
      write(R"({"terms": [], "minSimilarity": 0.7, "alpha": null, "minTermLength": 4.0, "extra": 1})"));
  EXPECT_EQ(tuned.minSimilarity, 0.7f);
  EXPECT_EQ(tuned.alpha, 0.5f);
  EXPECT_EQ(tuned.minTermLength, 4);

  const auto full = CustomVocabularyContext::load(write(
      R"({"terms": [{"text": "Acme", "weight": 2.5, "aliases": ["acme corp"], "tokenIds": [1, 2.0], "ctcTokenIds": [7]}]})"));
  ASSERT_EQ(full.terms.size(), 1u);
  // The id written as 2.0 is read as 2, and the ids come from two separate JSON fields that must
  // not be swapped.
  EXPECT_EQ(full.terms[0], CustomVocabularyTerm("Acme", 2.5f, Aliases{{"acme corp"}}, std::vector<std::int64_t>{1, 2},
                                                std::vector<std::int64_t>{7}));
  EXPECT_EQ(full.terms[0].textLowercased, "acme");
}

TEST_F(CustomVocabularyTest, JsonTermsAreCleanedWithWarnings) {
  struct Case {
    const char* name;
    // The escapes inside the raw strings reach the loader as JSON escapes, so it is the JSON
    // parser that turns them into real control characters.
    std::string termJson;
    std::vector<std::string> texts;  // terms kept
    std::vector<std::string> warnings;
  };
  // Warnings quote the text before cleaning, while the kept terms show it afterwards. Control
  // characters are removed without putting a space in their place, so "New\tYork" becomes
  // "NewYork". The zero-width space is reported as a control character as well but is kept.
  const std::vector<Case> cases = {
      {"diacritics", R"({"text": "Café"})", {"Café"},
       {"Term 'Café': contains diacritics - consider adding ASCII alias"}},
      {"digits and a hyphen", R"({"text": "R2-D2"})", {"R2-D2"},
       {"Term 'R2-D2': contains numbers, contains unusual characters"}},
      {"tab", R"({"text": "New\tYork"})", {"NewYork"}, {"Term 'New\tYork': contains control characters"}},
      {"lone line feed", R"({"text": "\n"})", {},
       {"Term '\n': contains control characters", "Term '\n' is empty after sanitization, skipping"}},
      {"surrounding spaces stay", R"({"text": " Acme "})", {" Acme "}, {}},
      {"format character stays", R"({"text": "ab\u200Bc"})", {"ab\u200B" "c"},
       {"Term 'ab\u200B" "c': contains control characters, contains unusual characters"}},
      {"CR LF is one character and goes", R"({"text": "a\r\nb"})", {"ab"},
       {"Term 'a\r\nb': contains control characters"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the sink at each turn ties the warnings to the current case alone.
    logs_.sink().clear();
    const auto context = CustomVocabularyContext::load(write(R"({"terms": [)" + c.termJson + "]}"));
    std::vector<std::string> texts;
    for (const auto& term : context.terms) texts.push_back(term.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(warnings(), c.warnings);
  }
  // The sink now holds the entries of the last case, and they are logged at error level although
  // they read as warnings.
  for (const auto& entry : logs_.sink().entries()) EXPECT_EQ(entry.type, sonmark::LogSink::Type::error);

  const auto aliases = CustomVocabularyContext::load(
      write(R"({"terms": [{"text": "Acme", "aliases": ["", "\n"]}, {"text": "Bolt", "aliases": ["b\tolt", ""]}]})"));
  // When cleaning leaves no alias, the field becomes unset and not an empty list. A partly usable
  // list keeps what remains, so "b\tolt" survives as "bolt".
  EXPECT_EQ(aliases.terms[0].aliases, std::nullopt);
  EXPECT_EQ(aliases.terms[1].aliases, (Aliases{{"bolt"}}));
}

TEST_F(CustomVocabularyTest, JsonFailures) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no terms", R"({"alpha": 0.5})"},
      {"null terms", R"({"terms": null})"},
      {"fractional minTermLength", R"({"terms": [], "minTermLength": 3.5})"},
      {"string weight", R"({"terms": [{"text": "Acme", "weight": "2"}]})"},
      {"term without text", R"({"terms": [{"weight": 2}]})"},
      {"fractional token id", R"({"terms": [{"text": "Acme", "tokenIds": [1.5]}]})"},
      {"not JSON", "terms: []"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Terms are required, so null is an error here, unlike null for an optional setting. Numbers
    // given as strings and fractions in integer fields are rejected too.
    EXPECT_THROW(CustomVocabularyContext::load(write(text)), CustomVocabularyDecodingError);
  }
  EXPECT_THROW(CustomVocabularyContext::load(folder_.path() / "missing.json"), sonmark::Error);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CustomVocabularyTest, TextFormat) {
  // Only a line that starts with # after trimming is a comment, so "Acme # note" is a term. The
  // first colon ends the term, which leaves "b: c" as one alias. Empty aliases are dropped,
  // "Acme:" has none, and a line without a term is skipped.
  const auto context = CustomVocabularyContext::loadFromSimpleFormat(write(
      "  # note\n"
      "Acme # note\n"
      "Larkspur: lark spur, , larkspurr\n"
      "Acme:\n"
      ": acme\n"
      "a: b: c\n"
      "\n"
      "  Padded\t\n"
      "Caf\xC3\xA9\n"));
  std::vector<CustomVocabularyTerm> expected = {
      CustomVocabularyTerm("Acme # note", 10.0f),
      CustomVocabularyTerm("Larkspur", 10.0f, Aliases{{"lark spur", "larkspurr"}}),
      CustomVocabularyTerm("Acme", 10.0f),
      CustomVocabularyTerm("a", 10.0f, Aliases{{"b: c"}}),
      CustomVocabularyTerm("Padded", 10.0f),
      CustomVocabularyTerm("Caf\xC3\xA9", 10.0f),
  };
  EXPECT_EQ(context.terms, expected);
  EXPECT_EQ(context.minSimilarity, 0.52f);
  // The accented term causes a warning in the JSON path but none here.
  EXPECT_TRUE(warnings().empty());

  const std::string lines = "Acme\nLarkspur: lark spur\n";
  std::string crlf;
  // Rebuilds the same list with CR LF endings; a carriage return left in a term or alias would
  // make the two results differ.
  for (const char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(CustomVocabularyContext::loadFromSimpleFormat(write(crlf, "crlf")).terms,
            CustomVocabularyContext::loadFromSimpleFormat(write(lines, "lf")).terms);

  // The byte 0xFF cannot occur in UTF-8, and it rejects the whole file, including the valid first
  // line.
  EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write("Acme\n\xFF\n", "latin")), sonmark::FileError);
}

TEST(ContextBiasingConstantsTest, TiersByVocabularySize) {
  using Config = ContextBiasingConstants::VocabSizeConfig;
  // The sizes sit on both sides of each limit: up to 10, 11 to 49, 50 to 99, and 100 or more. A
  // negative size falls into the smallest tier.
  const std::vector<std::pair<std::int64_t, Config>> cases = {
      {-1, {0.5f, 3.0f}}, {0, {0.5f, 3.0f}},  {10, {0.5f, 3.0f}},  {11, {0.6f, 2.5f}},  {49, {0.6f, 2.5f}},
      {50, {0.8f, 2.0f}}, {99, {0.8f, 2.0f}}, {100, {0.85f, 1.75f}}, {5000, {0.85f, 1.75f}},
  };
  for (const auto& [size, config] : cases) {
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(size), config) << size;
  }
  // The threshold the recognisers pass is the larger of the vocabulary's and the tier's.
  const float vocabularyDefault = ContextBiasingConstants::defaultMinSimilarity;
  // For 5 terms the vocabulary's 0.52 beats the tier's 0.5. For 60 terms the tier's 0.8 wins, so
  // larger vocabularies demand closer matches.
  EXPECT_EQ(std::max(vocabularyDefault, ContextBiasingConstants::rescorerConfig(5).minSimilarity), 0.52f);
  EXPECT_EQ(std::max(vocabularyDefault, ContextBiasingConstants::rescorerConfig(60).minSimilarity), 0.8f);
}

}  // namespace
