#include <algorithm>

#include "Sonmark/ASR/Parakeet/AsrManager.h"

namespace sonmark {

void AsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                             std::optional<VocabularyRescorer::Config> config) {
  const std::size_t terms = vocabulary.terms.size();
  // Built whole before anything is stored: a tokenizer that fails to load leaves the previous
  // set-up as it was, never a new spotter beside an old rescorer.
  auto boosting = VocabularyBoosting::make(std::move(vocabulary), ctcModels, config);
  {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(boosting);
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms (isLargeVocab: " +
               (terms > static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold) ? "true" : "false") +
               ")");
}

void AsrManager::disableVocabularyBoosting() {
  {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_.reset();
  }
  logger_.info("Vocabulary boosting disabled");
}

bool AsrManager::vocabBoostingEnabled() const {
  std::lock_guard lock(mutex_);
  return vocabularyBoosting_.has_value();
}

std::optional<VocabularyBoosting> AsrManager::vocabularyBoosting() const {
  std::lock_guard lock(mutex_);
  return vocabularyBoosting_;
}

ASRResult AsrManager::applyVocabularyRescoring(const ASRResult& result, std::span<const float> audioSamples) const {
  const auto boosting = vocabularyBoosting();
  if (!boosting || !result.tokenTimings || result.tokenTimings->empty()) return result;

  CtcKeywordSpotter::LogProbabilitiesResult logProbabilities;
  try {
    logProbabilities = boosting->ctcSpotter->computeLogProbabilities(audioSamples);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
    return result;
  }
  if (logProbabilities.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return result;
  }

  // The size settings are read after the CTC pass: a change meanwhile reaches only them.
  ContextBiasingConstants::VocabSizeConfig sizeConfig{0.5f, 3.0f};
  if (const auto current = vocabularyBoosting()) sizeConfig = current->vocabSizeConfig;
  const float minSimilarity = std::max(boosting->customVocabulary.minSimilarity, sizeConfig.minSimilarity);
  const auto output = boosting->vocabularyRescorer->ctcTokenRescore(
      result.text, *result.tokenTimings, logProbabilities.logProbs, logProbabilities.frameDuration, sizeConfig.cbw,
      0.5, minSimilarity);
  if (!output.wasModified) return result;

  std::vector<std::string> detected, applied;
  for (const auto& decision : output.replacements) {
    if (!decision.replacementWord) continue;
    detected.push_back(*decision.replacementWord);
    if (decision.shouldReplace) applied.push_back(*decision.replacementWord);
  }
  logger_.info("Vocabulary rescoring applied " + std::to_string(applied.size()) + " replacement(s)");
  const auto orAbsent = [](std::vector<std::string> terms) -> std::optional<std::vector<std::string>> {
    if (terms.empty()) return std::nullopt;
    return terms;
  };
  return result.withRescoring(output.text, orAbsent(std::move(detected)), orAbsent(std::move(applied)));
}

}  // namespace sonmark
