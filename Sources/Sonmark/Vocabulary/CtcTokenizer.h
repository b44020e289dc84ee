#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Platform/Error.h"
#include "Sonmark/Vocabulary/CtcModels.h"
#include "Sonmark/Vocabulary/CustomVocabulary.h"

namespace sonmark {

class PretrainedTokenizer;

// Turns text into the token ids of the Parakeet CTC model, read from the Hugging Face tokenizer
// files of a CTC model folder. Immutable once loaded; encode from any thread.
class CtcTokenizer {
 public:
  class Error : public sonmark::Error {
   public:
    enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

    static Error tokenizerNotFound(const std::filesystem::path& directory);
    static Error missingFile(const std::string& fileName, const std::filesystem::path& directory);
    static Error initializationFailed(const std::exception& underlying);
    static Error applicationSupportNotFound();

    Case errorCase() const { return case_; }

   private:
    Error(Case errorCase, std::string description) : sonmark::Error(std::move(description)), case_(errorCase) {}
    Case case_;
  };

  // Needs "tokenizer.json" and "tokenizer_config.json" in `directory`; nothing is cached.
  static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& directory);
  // From getCtcModelDirectory().
  static std::shared_ptr<const CtcTokenizer> load();
  // The 110M model's default folder, whatever variant a caller works with.
  static std::filesystem::path getCtcModelDirectory();

  // Without special tokens; may be empty.
  std::vector<std::int64_t> encode(std::string_view text) const;

  explicit CtcTokenizer(std::shared_ptr<const PretrainedTokenizer> tokenizer);

 private:
  std::shared_ptr<const PretrainedTokenizer> hfTokenizer_;
};

// The result of CustomVocabularyContext::loadWithCtcTokens.
struct CtcVocabularyAndModels {
  CustomVocabularyContext vocab;
  CtcModels models;
};

}  // namespace sonmark
