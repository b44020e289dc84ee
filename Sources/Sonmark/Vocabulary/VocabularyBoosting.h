#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Vocabulary/ContextBiasingConstants.h"
#include "Sonmark/Vocabulary/CtcKeywordSpotter.h"
#include "Sonmark/Vocabulary/CtcModels.h"
#include "Sonmark/Vocabulary/CustomVocabulary.h"
#include "Sonmark/Vocabulary/VocabularyRescorer.h"

namespace sonmark {

// What a recogniser needs to rescore its transcripts against a custom vocabulary: the
// vocabulary, a CTC keyword spotter, the rescorer and the settings chosen by the vocabulary's
// size. Made whole or not at all, so a failed set-up never mixes with an earlier one.
struct VocabularyBoosting {
  // The weight and similarity floor a rescoring pass uses.
  struct Settings {
    float cbw = 3.0f;
    float minSimilarity = 0.5f;
  };
  // Reads the size settings of the configuration current when the CTC pass is done: a change
  // meanwhile reaches only them. Absent counts as (0.5, 3.0).
  using SizeConfigReader = std::function<std::optional<ContextBiasingConstants::VocabSizeConfig>()>;

  CustomVocabularyContext customVocabulary;
  std::shared_ptr<const CtcKeywordSpotter> ctcSpotter;
  std::shared_ptr<const VocabularyRescorer> vocabularyRescorer;
  ContextBiasingConstants::VocabSizeConfig vocabSizeConfig{};

  // A spotter over the CTC models (blank = the size of their vocabulary), the size row of the
  // term count, and the rescorer with the CTC tokenizer of the default folder of the models'
  // variant (wherever the models were loaded from) and `config` or the default settings. Logs
  // the configuration through `logger` once it is whole. Throws the tokenizer's loading error,
  // with nothing logged.
  static VocabularyBoosting make(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                 std::optional<VocabularyRescorer::Config> config, const AppLogger& logger);

  // cbw of the size settings; the similarity floor is the larger of the vocabulary's own and
  // theirs.
  Settings settings(std::optional<ContextBiasingConstants::VocabSizeConfig> sizeConfig) const;

  // The rescorer's answer for a transcript over the samples its timings are counted in, or
  // nothing when the CTC pass fails (a warning) or yields no frames (a debug line). Never throws.
  std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                           const std::vector<TokenTiming>& tokenTimings,
                                                           std::span<const float> samples,
                                                           const SizeConfigReader& currentSizeConfig,
                                                           const AppLogger& logger) const;
};

}  // namespace sonmark
