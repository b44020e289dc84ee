/*
 * Keeps the optional vocabulary boosting set-up and uses it to correct finished transcripts. Every
 * access to vocabularyBoosting_ takes mutex_, and readers work on a copy, so rescoring runs
 * without the lock while another thread may replace or disable the set-up.
 */
#include "Sonmark/ASR/Parakeet/AsrManager.h"

namespace sonmark {

void AsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                             std::optional<VocabularyRescorer::Config> config) {
  // Built whole before anything is stored: a tokenizer that fails to load leaves the previous
  // set-up as it was, never a new spotter beside an old rescorer.
  auto boosting = VocabularyBoosting::make(std::move(vocabulary), ctcModels, config, logger_);
  std::lock_guard lock(mutex_);
  vocabularyBoosting_ = std::move(boosting);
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

  // The callback reads the set-up afresh, so rescore can see a change made since the copy above.
  // It takes mutex_ itself, which is why this call must not be made with the lock held.
  const auto output = boosting->rescore(result.text, *result.tokenTimings, audioSamples, [this] {
    const auto current = vocabularyBoosting();
    return current ? std::optional(current->vocabSizeConfig) : std::nullopt;
  }, logger_);
  if (!output || !output->wasModified) return result;

  std::vector<std::string> detected, applied;
  for (const auto& decision : output->replacements) {
    if (!decision.replacementWord) continue;
    // A word that was found but not replaced is listed as detected only. Two decisions with
    // replacement words, one of them with shouldReplace set, give two detected terms and one
    // applied.
    detected.push_back(*decision.replacementWord);
    if (decision.shouldReplace) applied.push_back(*decision.replacementWord);
  }
  logger_.info("Vocabulary rescoring applied " + std::to_string(applied.size()) + " replacement(s)");
  const auto orAbsent = [](std::vector<std::string> terms) -> std::optional<std::vector<std::string>> {
    // An empty list is reported as absent, not as an empty vector.
    if (terms.empty()) return std::nullopt;
    return terms;
  };
  return result.withRescoring(output->text, orAbsent(std::move(detected)), orAbsent(std::move(applied)));
}

}  // namespace sonmark
