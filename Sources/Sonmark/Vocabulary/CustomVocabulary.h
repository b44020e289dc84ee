#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/Platform/Error.h"
#include "Sonmark/Vocabulary/ContextBiasingConstants.h"

namespace sonmark {

enum class CtcModelVariant;
struct CtcVocabularyAndModels;

// One term that vocabulary boosting tries to bring into transcripts.
struct CustomVocabularyTerm {
  std::string text;
  std::optional<float> weight;
  // Never an empty list after loading: no alias left means absent.
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<std::int64_t>> tokenIds;
  // Ids of `text` in the CTC tokenizer's vocabulary; preferred to `tokenIds` when present.
  std::optional<std::vector<std::int64_t>> ctcTokenIds;
  // `text` lower-cased with the default Unicode mapping; derived, never stored in a file.
  std::string textLowercased;

  explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                std::optional<std::vector<std::string>> aliases = std::nullopt,
                                std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                                std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt);

  bool operator==(const CustomVocabularyTerm&) const = default;
};

// The top-level record of the JSON vocabulary file.
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<std::int64_t> minTermLength;
};

// A JSON vocabulary that does not decode: a missing key, a value of the wrong kind or text
// that is not JSON.
class CustomVocabularyDecodingError : public Error {
 public:
  using Error::Error;
};

// JSON coding. Decoding derives `textLowercased`; a null value counts as absent; encoding
// writes only the fields that are present and never `textLowercased`.
CustomVocabularyTerm customVocabularyTermFromJson(const nlohmann::json& json);
nlohmann::json toJson(const CustomVocabularyTerm& term);
CustomVocabularyConfig customVocabularyConfigFromJson(const nlohmann::json& json);
nlohmann::json toJson(const CustomVocabularyConfig& config);

// A loaded vocabulary with the thresholds boosting works with.
struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = ContextBiasingConstants::defaultAlpha;
  float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
  float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
  float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
  std::int64_t minTermLength = 3;

  // A JSON vocabulary file. Term texts are cleaned; problems are logged as warnings under
  // "CustomVocabulary" and a term that cleans up to nothing is skipped. Throws the file
  // reader's error or CustomVocabularyDecodingError.
  static CustomVocabularyContext load(const std::filesystem::path& file);

  // A text vocabulary file: one term a line, "term: alias, alias", "#" comments, default
  // thresholds, weight 10. Logs nothing. Throws the file reader's error, also for text that
  // is not UTF-8.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

  // Downloads and loads the CTC models of `ctcVariant`, reads the text vocabulary at `path`
  // and fills every term's `ctcTokenIds` with the CTC tokenizer; terms that encode to nothing
  // are dropped. Defined with the CTC tokenizer.
  static CtcVocabularyAndModels loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant);

 private:
  struct Sanitized {
    std::string sanitized;
    std::vector<std::string> warnings;
  };
  static Sanitized sanitizeVocabularyTerm(std::string_view text);
  // The cleaned, non-empty aliases, or none.
  static std::optional<std::vector<std::string>> sanitizedAliases(
      const std::optional<std::vector<std::string>>& aliases);
};

}  // namespace sonmark
