/*
 * Joins chunk transcripts from left to right, dropping from the right text the words that repeat
 * the end of what is already merged. A merge splits both texts at white space, looks for the
 * longest overlap, first word for word and then by a share of equal words, and appends the rest of
 * the right text. The left text keeps its own spacing, while right words after an overlap are
 * rejoined with single spaces.
 */
#include "Sonmark/ASR/Granite/GranitePlusChunkMerge.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::GranitePlusChunkMerge {

namespace {

// Bounds the search, whose cost grows with the square of the overlap length.
constexpr std::size_t kMaxOverlapWords = 80;
constexpr std::size_t kMinExactOverlap = 2;
constexpr std::size_t kMinFuzzyOverlap = 4;
constexpr double kFuzzyShare = 0.65;
constexpr std::size_t kMinLongEqualWords = 2;
constexpr std::size_t kLongWordCharacters = 3;

struct Token {
  std::string original;
  std::string normalized;
};

std::string_view trimmed(std::string_view text) { return unicode::trimmed(text, unicode::isWhiteSpace); }

std::string normalize(std::string_view text) {
  std::string kept;
  unicode::allScalars(text, [&](char32_t scalar) {
    if (unicode::isAlphanumeric(scalar) || scalar == U'-' || scalar == U'\'') unicode::appendUtf8(kept, scalar);
    return true;
  });
  return kept;
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    tokens.push_back({word, normalize(unicode::lowercased(word))});
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = unicode::decodeScalar(text, i);
    if (unicode::isWhiteSpace(decoded.scalar)) {
      flush();
    } else {
      word.append(text, i, decoded.length);
    }
    i += decoded.length;
  }
  flush();
  return tokens;
}

// A word of pure punctuation normalizes to an empty string and matches nothing, not even the same
// punctuation, so it breaks an exact overlap.
bool equalPair(const Token& a, const Token& b) { return !a.normalized.empty() && a.normalized == b.normalized; }

bool fuzzyNormalizedMatch(const std::vector<Token>& left, const std::vector<Token>& right, std::size_t overlap) {
  const std::size_t n = left.size();
  std::size_t equal = 0, long_ = 0;
  // Words are paired by position, so a word missing on one side shifts the pairs next to it out of
  // step.
  for (std::size_t t = 0; t < overlap; ++t) {
    const Token& a = left[n - overlap + t];
    if (!equalPair(a, right[t])) continue;
    ++equal;
    if (unicode::characterCount(a.normalized) >= kLongWordCharacters) ++long_;
  }
  // For 10 words ceil(6.5) asks for 7 equal ones; for 4 words ceil(2.6) gives 3, which the minimum
  // raises to 4.
  const auto required = std::max<double>(static_cast<double>(kMinFuzzyOverlap),
                                         std::ceil(kFuzzyShare * static_cast<double>(overlap)));
  return static_cast<double>(equal) >= required && long_ >= kMinLongEqualWords;
}

std::optional<std::size_t> bestOverlap(const std::vector<Token>& left, const std::vector<Token>& right,
                                       std::size_t maxOverlap) {
  if (maxOverlap < 1) return std::nullopt;
  const std::size_t n = left.size();
  // A single repeated word does not count: "the cat" and "cat sat" become "the cat cat sat".
  // Stopping at 2 also keeps the unsigned k from wrapping below zero.
  for (std::size_t k = maxOverlap; k >= kMinExactOverlap; --k) {
    bool matches = true;
    for (std::size_t t = 0; t < k && matches; ++t) matches = equalPair(left[n - k + t], right[t]);
    if (matches) return k;
  }
  for (std::size_t k = maxOverlap; k >= kMinFuzzyOverlap; --k) {
    if (fuzzyNormalizedMatch(left, right, k)) return k;
  }
  return std::nullopt;
}

}  // namespace

std::string mergeTwo(std::string_view left, std::string_view right) {
  const std::string_view leftText = trimmed(left), rightText = trimmed(right);
  const auto leftTokens = tokenize(leftText), rightTokens = tokenize(rightText);
  if (leftTokens.empty()) return std::string(rightText);
  if (rightTokens.empty()) return std::string(leftText);
  const std::size_t maxOverlap = std::min({leftTokens.size(), rightTokens.size(), kMaxOverlapWords});
  const auto overlap = bestOverlap(leftTokens, rightTokens, maxOverlap);
  if (!overlap) return std::string(leftText) + " " + std::string(rightText);
  std::string rest;
  // Where a fuzzy overlap differs in wording, the left version stays and the right one is dropped.
  for (std::size_t i = *overlap; i < rightTokens.size(); ++i) {
    if (!rest.empty()) rest.push_back(' ');
    rest += rightTokens[i].original;
  }
  return rest.empty() ? std::string(leftText) : std::string(leftText) + " " + rest;
}

std::string mergeTranscriptChunks(std::span<const std::string> chunks) {
  if (chunks.empty()) return "";
  std::string merged(trimmed(chunks.front()));
  for (std::size_t i = 1; i < chunks.size(); ++i) merged = mergeTwo(merged, chunks[i]);
  return std::string(trimmed(merged));
}

}  // namespace sonmark::GranitePlusChunkMerge
