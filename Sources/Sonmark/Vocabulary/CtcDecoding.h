#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/Vocabulary/ARPALanguageModel.h"

namespace sonmark {

class MLMultiArray;

using CtcVocabulary = std::map<std::int64_t, std::string>;

// One hypothesis of the prefix beam search.
struct CtcBeam {
  std::vector<std::int64_t> prefix;  // emitted ids, blanks removed and repeats collapsed
  float pBlank;
  float pNonBlank;
  float lmScore = 0.0f;
  std::vector<std::string> wordPieces;  // the word under construction, without its marker
  std::optional<std::string> prevWord;

  float totalAcoustic() const;
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<std::int64_t> lastToken() const {
    return prefix.empty() ? std::nullopt : std::optional<std::int64_t>(prefix.back());
  }
};

// ln(e^a + e^b) in 32-bit floats.
float logAddExp(float a, float b);

// Pieces joined, each "▁" a space, blanks and tabs trimmed from both ends.
std::string decodeCtcTokenIds(const std::vector<std::int64_t>& ids, const CtcVocabulary& vocabulary);

// Best token per frame; repeats in adjacent frames collapse, a repeat across a blank counts.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);
// [B, T, V]; only the first batch item. An array that is not three-dimensional decodes to "".
std::string ctcGreedyDecode(const MLMultiArray& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId);

// Prefix beam search with an optional word-level language model applied at word boundaries.
// Negative widths and candidate counts act as 0; entries missing from short rows count as -∞.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates);
std::string ctcBeamSearch(const MLMultiArray& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                          std::int64_t tokenCandidates);

}  // namespace sonmark
