/*
 * Builds a tree of vocabulary terms in which each child is filed under its edit distance to the
 * parent, and searches it for terms close to a query. Building and searching compare the same
 * normalised characters of lower-cased text, which the distance bounds used for pruning depend on.
 */
#include "Sonmark/Vocabulary/BKTree.h"

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark {

std::int64_t StringUtils::levenshteinDistance(std::string_view first, std::string_view second) {
  return levenshteinDistance(unicode::normalizedCharacters(first), unicode::normalizedCharacters(second));
}

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
  // Pointers spare copying terms at each level. They are used only during construction, as each
  // node keeps its own copy of its term.
  std::vector<const CustomVocabularyTerm*> pointers;
  pointers.reserve(terms.size());
  for (const auto& term : terms) pointers.push_back(&term);
  root_ = buildTree(pointers);
}

std::unique_ptr<const BKTree::Node> BKTree::buildTree(const std::vector<const CustomVocabularyTerm*>& terms) {
  if (terms.empty()) return nullptr;
  // The first term becomes the node, so the order of the input shapes the tree.
  auto node = std::make_unique<Node>(Node{*terms.front(), terms.front()->textLowercased,
                                          unicode::normalizedCharacters(terms.front()->textLowercased), {}});
  // Group the rest by distance to this node, keeping their order, and build each group alike.
  std::vector<std::pair<std::int64_t, std::vector<const CustomVocabularyTerm*>>> groups;
  for (std::size_t k = 1; k < terms.size(); ++k) {
    const std::int64_t distance = StringUtils::levenshteinDistance(
        node->characters, unicode::normalizedCharacters(terms[k]->textLowercased));
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == distance; });
    if (group == groups.end()) {
      groups.push_back({distance, {}});
      group = std::prev(groups.end());
    }
    group->second.push_back(terms[k]);
  }
  // Each group lacks this node's term, so the recursion ends. Terms with equal text are kept,
  // under key 0.
  for (const auto& [distance, members] : groups) node->children.emplace(distance, buildTree(members));
  return node;
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance,
                                                 std::size_t* visitedNodes) const {
  std::vector<SearchResult> results;
  if (visitedNodes != nullptr) *visitedNodes = 0;
  if (!root_ || maxDistance < 0) return results;
  const std::vector<std::string> queryCharacters = unicode::normalizedCharacters(unicode::lowercased(query));
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (visitedNodes != nullptr) ++*visitedNodes;
    const std::int64_t distance = StringUtils::levenshteinDistance(queryCharacters, node->characters);
    if (distance <= maxDistance) results.push_back({node->term, node->normalizedText, distance});
    for (const auto& [key, child] : node->children) {
      // Every term below a child lies exactly key away from this node, so by the triangle
      // inequality a match needs a key within maxDistance of distance. With distance 4 and
      // maxDistance 1, only keys 3 to 5 are followed.
      if (key >= std::max<std::int64_t>(0, distance - maxDistance) && key <= distance + maxDistance) {
        stack.push_back(child.get());
      }
    }
  }
  return results;
}

}  // namespace sonmark
