#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonmark/Vocabulary/CustomVocabulary.h"

namespace sonmark {

namespace StringUtils {

// Levenshtein distance; every insertion, deletion and substitution costs 1. Two rows of the
// shorter length are kept.
template <typename Element>
std::int64_t levenshteinDistance(const std::vector<Element>& first, const std::vector<Element>& second) {
  const std::vector<Element>* a = &first;
  const std::vector<Element>* b = &second;
  if (a->empty()) return static_cast<std::int64_t>(b->size());
  if (b->empty()) return static_cast<std::int64_t>(a->size());
  if (a->size() < b->size()) std::swap(a, b);
  const std::size_t n = b->size();
  std::vector<std::int64_t> previous(n + 1);
  std::vector<std::int64_t> current(n + 1);
  for (std::size_t j = 0; j <= n; ++j) previous[j] = static_cast<std::int64_t>(j);
  for (std::size_t i = 1; i <= a->size(); ++i) {
    current[0] = static_cast<std::int64_t>(i);
    for (std::size_t j = 1; j <= n; ++j) {
      const std::int64_t cost = (*a)[i - 1] == (*b)[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
    }
    std::swap(previous, current);
  }
  return previous[n];
}

// Over user-perceived characters; canonically equivalent characters are equal.
std::int64_t levenshteinDistance(std::string_view first, std::string_view second);

}  // namespace StringUtils

// A Burkhard–Keller tree over vocabulary terms keyed by their lower-cased text, for finding
// every term within an edit distance of a word without comparing it with all of them.
class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::int64_t distance;
  };

  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Terms whose lower-cased text lies within `maxDistance` of the lower-cased query, in
  // visiting order (not sorted by distance).
  // `visitedNodes`, when given, receives the number of nodes compared (for measuring).
  std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance,
                                   std::size_t* visitedNodes = nullptr) const;
  bool isEmpty() const { return root_ == nullptr; }
  std::int64_t count() const { return termCount_; }

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::vector<std::string> characters;  // NFC characters of normalizedText
    std::unordered_map<std::int64_t, std::unique_ptr<const Node>> children;
  };

  static std::unique_ptr<const Node> buildTree(const std::vector<const CustomVocabularyTerm*>& terms);

  // Shared and never changed, so copies of a tree are cheap.
  std::shared_ptr<const Node> root_;
  std::int64_t termCount_ = 0;
};

}  // namespace sonmark
