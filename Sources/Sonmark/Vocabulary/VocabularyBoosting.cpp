#include "Sonmark/Vocabulary/VocabularyBoosting.h"

namespace sonmark {

VocabularyBoosting VocabularyBoosting::make(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                            std::optional<VocabularyRescorer::Config> config) {
  CtcKeywordSpotter spotter(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size()));
  const auto sizeConfig = ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary.terms.size()));
  auto rescorer = VocabularyRescorer::create(spotter, vocabulary, config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                             CtcModels::defaultCacheDirectory(ctcModels.variant));
  VocabularyBoosting boosting;
  boosting.customVocabulary = std::move(vocabulary);
  boosting.ctcSpotter = std::make_shared<const CtcKeywordSpotter>(std::move(spotter));
  boosting.vocabularyRescorer = std::make_shared<const VocabularyRescorer>(std::move(rescorer));
  boosting.vocabSizeConfig = sizeConfig;
  return boosting;
}

}  // namespace sonmark
