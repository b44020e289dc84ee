#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ModelTranslationHelper/LanguageModel.h"
#include "Sonmark/Foundation/SubwordTokenizer.h"

namespace sonmark {
class MLModel;
}

namespace sonmark::modeltranslation {

// The setting that names the model folder.
inline constexpr const char* kLanguageModelSetting = "SONMARK_LANGUAGE_MODEL";

// Files of a model folder: the causal language model as a compiled bundle (input "input_ids",
// int32 [1, tokens]; output "logits", float32, the next-token scores at its last position;
// when the bundle declares states, the model keeps its cache there and is given only the new
// tokens), the SentencePiece tokenizer, and {"languages": [identifiers], "eos_token": piece}.
inline constexpr const char* kLanguageModelBundle = "LanguageModel.mlmodelc";
inline constexpr const char* kLanguageModelTokenizer = "tokenizer.model";
inline constexpr const char* kLanguageModelConfiguration = "config.json";

// Token ids of text. Scalars without a piece of their own are spelled as "<0xNN>" byte pieces
// (dropped when the tokenizer has none), as SentencePiece's byte fallback does. Text never
// becomes a byte piece or the end token: such matches are spelled out scalar by scalar.
std::vector<int> encodeText(const SentencePieceTokenizer& tokenizer, std::string_view text,
                            std::optional<int> endToken = std::nullopt);

// Text of token ids: U+2581 becomes a blank and "<0xNN>" pieces become that byte.
std::string decodePieces(const SentencePieceTokenizer& tokenizer, const std::vector<int>& ids);

// A local model folder named by the setting; loaded on first use and kept.
class LocalLanguageModel : public LanguageModel {
 public:
  struct Loaded {
    std::filesystem::path folder;
    std::shared_ptr<MLModel> model;
    std::unique_ptr<SentencePieceTokenizer> tokenizer;
    int endToken = 0;
    std::vector<std::string> languages;
    std::optional<std::int64_t> contextSize;  // nothing: the model takes any length
  };

  // `setting` reads the folder path; by default the environment variable.
  explicit LocalLanguageModel(std::function<std::optional<std::string>()> setting = {});

  ModelAvailability availability() override;
  std::vector<std::string> supportedLanguages() override;
  bool supportsLocale(const std::string& identifier) override;
  std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions) override;

  // Throws with a reason when a file cannot be read or does not fit the contract.
  static std::shared_ptr<const Loaded> load(const std::filesystem::path& folder);

 private:
  std::function<std::optional<std::string>()> setting_;
  std::shared_ptr<const Loaded> loaded_;
};

}  // namespace sonmark::modeltranslation
