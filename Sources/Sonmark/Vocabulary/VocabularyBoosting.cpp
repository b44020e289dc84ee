/*
 * Sets up and runs the correction of a transcript against a custom vocabulary. The factory builds
 * the spotter, size settings and rescorer into one value, and a rescoring call then runs the CTC
 * pass over the samples, picks the settings and hands both to the rescorer. The parts are held
 * through shared pointers to const, so copies of the value share them.
 */
#include "Sonmark/Vocabulary/VocabularyBoosting.h"

#include <algorithm>

namespace sonmark {

VocabularyBoosting VocabularyBoosting::make(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                            std::optional<VocabularyRescorer::Config> config,
                                            const AppLogger& logger) {
  // Counted before the vocabulary is moved away, because the log line at the end still needs the
  // number.
  const std::size_t terms = vocabulary.terms.size();
  CtcKeywordSpotter spotter(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size()));
  const auto sizeConfig = ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(terms));
  // The spotter and vocabulary are passed as copies here and moved into the result afterwards, so
  // this call has to come before both moves.
  auto rescorer = VocabularyRescorer::create(spotter, vocabulary, config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                             CtcModels::defaultCacheDirectory(ctcModels.variant));
  VocabularyBoosting boosting;
  boosting.customVocabulary = std::move(vocabulary);
  boosting.ctcSpotter = std::make_shared<const CtcKeywordSpotter>(std::move(spotter));
  boosting.vocabularyRescorer = std::make_shared<const VocabularyRescorer>(std::move(rescorer));
  boosting.vocabSizeConfig = sizeConfig;
  logger.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms (isLargeVocab: " +
              (terms > static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold) ? "true" : "false") +
              ")");
  return boosting;
}

VocabularyBoosting::Settings VocabularyBoosting::settings(
    std::optional<ContextBiasingConstants::VocabSizeConfig> sizeConfig) const {
  const auto size = sizeConfig.value_or(ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f});
  // A vocabulary floor of 0.6 with a size floor of 0.5 gives 0.6.
  return {size.cbw, std::max(customVocabulary.minSimilarity, size.minSimilarity)};
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoosting::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> samples,
    const SizeConfigReader& currentSizeConfig, const AppLogger& logger) const {
  CtcKeywordSpotter::LogProbabilitiesResult logProbabilities;
  try {
    logProbabilities = ctcSpotter->computeLogProbabilities(samples);
  } catch (const std::exception& error) {
    logger.warning(std::string("Vocabulary rescoring failed: ") + error.what());
    return std::nullopt;
  }
  if (logProbabilities.logProbs.empty()) {
    logger.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  const auto chosen = settings(currentSizeConfig());
  // The literal 0.5 is the margin in seconds by which the rescorer widens each span's window on
  // both sides.
  return vocabularyRescorer->ctcTokenRescore(text, tokenTimings, logProbabilities.logProbs,
                                             logProbabilities.frameDuration, chosen.cbw, 0.5, chosen.minSimilarity);
}

}  // namespace sonmark
