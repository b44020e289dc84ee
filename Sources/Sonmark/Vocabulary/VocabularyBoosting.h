#pragma once

#include <memory>
#include <optional>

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
  CustomVocabularyContext customVocabulary;
  std::shared_ptr<const CtcKeywordSpotter> ctcSpotter;
  std::shared_ptr<const VocabularyRescorer> vocabularyRescorer;
  ContextBiasingConstants::VocabSizeConfig vocabSizeConfig{};

  // A spotter over the CTC models (blank = the size of their vocabulary), the size row of the
  // term count, and the rescorer with the CTC tokenizer of the default folder of the models'
  // variant (wherever the models were loaded from) and `config` or the default settings.
  // Throws the tokenizer's loading error.
  static VocabularyBoosting make(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                 std::optional<VocabularyRescorer::Config> config = std::nullopt);
};

}  // namespace sonmark
