#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Sonmark/Vocabulary/LogProbMatrix.h"

namespace sonmark {

// Constrained CTC word spotting: how well a keyword's tokens, in order, fit a stretch of
// log-probabilities, and where the fit ends. Token id -1 is a wildcard; any other id outside a
// row matches nothing.
namespace CtcDPAlgorithm {

struct Tables {
  std::vector<std::vector<float>> dp;
  std::vector<std::vector<std::int64_t>> backtrack;
  std::vector<std::vector<std::int64_t>> lastMatch;
};

// The full (T + 1) × (N + 1) tables; at least one frame and one token.
Tables fillDPTable(const LogProbMatrix& logProbs, std::span<const std::int64_t> keywordTokens);

std::int64_t nonWildcardCount(std::span<const std::int64_t> tokens);

struct SpotResult {
  float score;
  std::int64_t startFrame;
  std::int64_t endFrame;
  bool operator==(const SpotResult&) const = default;
};

// The keyword's mean log-probability per matched token inside frames [start, end).
SpotResult ctcWordSpotConstrained(const LogProbMatrix& logProbs, std::span<const std::int64_t> keywordTokens,
                                  std::int64_t searchStartFrame, std::int64_t searchEndFrame);

// Detections of the keyword over the whole matrix scoring at least `minScore`.
std::vector<SpotResult> ctcWordSpotMultiple(const LogProbMatrix& logProbs, std::span<const std::int64_t> keywordTokens,
                                            float minScore, bool mergeOverlap);

// The multiple search for many keywords in one pass over the rows (each row is read once for
// all of them); the same results as one search per keyword.
std::vector<std::vector<SpotResult>> ctcWordSpotMultipleBatch(const LogProbMatrix& logProbs,
                                                              const std::vector<std::vector<std::int64_t>>& keywords,
                                                              const std::vector<float>& minScores, bool mergeOverlap);

}  // namespace CtcDPAlgorithm
}  // namespace sonmark
