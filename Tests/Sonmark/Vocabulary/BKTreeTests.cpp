/*
 * Checks edit distance and the BK-tree search built on it. Distances are first fixed by
 * hand-picked pairs, then the tree is tested on a small vocabulary, and finally its results are
 * compared with a plain scan that uses the same distance function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Sonmark/Vocabulary/BKTree.h"

using sonmark::BKTree;
using sonmark::CustomVocabularyTerm;
namespace StringUtils = sonmark::StringUtils;

namespace {

std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// A multiset ignores the order of the results but still counts duplicates, so a term returned
// twice or lost once is noticed.
std::multiset<std::pair<std::string, std::int64_t>> found(const BKTree& tree, const std::string& query, std::int64_t radius) {
  std::multiset<std::pair<std::string, std::int64_t>> out;
  for (const auto& result : tree.search(query, radius)) out.insert({result.term.text, result.distance});
  return out;
}

TEST(BKTreeTests, EditDistanceOverCharacters) {
  const std::vector<std::tuple<std::string, std::string, std::int64_t>> cases = {
      {"saturday", "sunday", 3}, {"flaw", "lawn", 2}, {"", "abc", 3}, {"ab", "ba", 2},
      {"Apple", "apple", 1},     {"\xC3\xA9", "e\xCC\x81", 0},       // precomposed é and e + U+0301
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "a", "a", 1},              // a flag is one character
  };
  // Swapping two letters costs 2, since there is no transposition step, and case counts as a
  // difference. Both argument orders are tried because the distance must be symmetric.
  for (const auto& [a, b, distance] : cases) {
    EXPECT_EQ(StringUtils::levenshteinDistance(a, b), distance) << a << " / " << b;
    EXPECT_EQ(StringUtils::levenshteinDistance(b, a), distance) << b << " / " << a;
  }
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(BKTreeTests, SearchFindsTermsByLowerCasedText) {
  const BKTree tree(terms({"Apple", "apply", "Banana", "apple", "grape"}));
  EXPECT_EQ(tree.count(), 5);
  EXPECT_FALSE(tree.isEmpty());
  // Two terms share the lower-cased text "apple". Both must be kept and returned with their
  // original spelling.
  EXPECT_EQ(found(tree, "APPLE", 0), (std::multiset<std::pair<std::string, std::int64_t>>{{"Apple", 0}, {"apple", 0}}));
  EXPECT_EQ(found(tree, "appel", 2),
            (std::multiset<std::pair<std::string, std::int64_t>>{{"Apple", 2}, {"apple", 2}, {"apply", 2}}));
  EXPECT_TRUE(tree.search("apple", -1).empty());
  EXPECT_EQ(tree.search("apple", 1).front().normalizedText, "apple");

  const BKTree empty(terms({}));
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.count(), 0);
  EXPECT_TRUE(empty.search("anything", 5).empty());
}

TEST(BKTreeTests, MatchesBruteForceOnARandomVocabulary) {
  // The fixed seed and plain modulo give the same words on each platform, which standard
  // distributions do not promise.
  std::mt19937 random(7);
  const std::string letters = "abcdefgh";
  auto word = [&] {
    std::string text;
    const int length = 2 + static_cast<int>(random() % 6);
    for (int k = 0; k < length; ++k) text += letters[random() % letters.size()];
    return text;
  };
  std::vector<std::string> texts;
  for (int k = 0; k < 300; ++k) texts.push_back(word());
  const auto vocabulary = terms(texts);
  const BKTree tree(vocabulary);
  for (int q = 0; q < 50; ++q) {
    const std::string query = word();
    for (std::int64_t radius = 0; radius <= 3; ++radius) {
      std::multiset<std::pair<std::string, std::int64_t>> expected;
      for (const auto& term : vocabulary) {
        // Queries are already lower case, so they can be compared directly with the lower-cased
        // term, as the tree does.
        const auto distance = StringUtils::levenshteinDistance(query, term.textLowercased);
        if (distance <= radius) expected.insert({term.text, distance});
      }
      // Equality catches both matches lost by pruning branches too early and terms returned beyond
      // the radius.
      EXPECT_EQ(found(tree, query, radius), expected) << query << " radius " << radius;
    }
  }
}

}  // namespace
