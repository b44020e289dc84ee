#pragma once

#include <cstdint>

namespace sonmark {

// The fixed scores, thresholds and switches of vocabulary boosting (context biasing), and the
// one decision that depends on the vocabulary's size.
struct ContextBiasingConstants {
  static constexpr std::int64_t wildcardTokenId = -1;
  static constexpr std::int64_t defaultBlankId = 1024;
  static constexpr float defaultMinSpotterScore = -15.0f;
  static constexpr float defaultMinVocabCtcScore = -12.0f;
  static constexpr float ctcTemperature = 1.0f;
  static constexpr float blankBias = 0.0f;
  static constexpr float minSimilarityFloor = 0.5f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  static constexpr float lengthRatioThreshold = 0.75f;
  static constexpr float shortWordSimilarity = 0.8f;
  static constexpr float stopwordSpanSimilarity = 0.85f;
  static constexpr float defaultCbw = 3.0f;
  static constexpr float defaultAlpha = 0.5f;
  static constexpr double defaultMarginSeconds = 0.5;
  static constexpr std::int64_t largeVocabThreshold = 10;
  static constexpr std::int64_t baselineTokenCountForThreshold = 3;
  static constexpr float thresholdRelaxationPerToken = 1.0f;
  static constexpr std::int64_t defaultReferenceTokenCount = 3;
  static constexpr bool defaultUseAdaptiveThresholds = true;
  static constexpr std::int64_t shortWordMaxLength = 4;
  static constexpr bool useBkTree = false;
  static constexpr std::int64_t bkTreeMaxDistance = 3;

  // How strict the rescorer is about spelling, and the score bonus a term gets.
  struct VocabSizeConfig {
    float minSimilarity;
    float cbw;  // context-biasing weight
    bool operator==(const VocabSizeConfig&) const = default;
  };

  // The larger the vocabulary, the closer a span must be to a term and the smaller its bonus.
  static constexpr VocabSizeConfig rescorerConfig(std::int64_t vocabSize) {
    if (vocabSize <= largeVocabThreshold) return {0.5f, 3.0f};
    if (vocabSize < 50) return {0.6f, 2.5f};
    if (vocabSize < 100) return {0.8f, 2.0f};
    return {0.85f, 1.75f};
  }
};

}  // namespace sonmark
