#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// A tokenizer folder that cannot be used: a missing or unreadable file, a file that is not
// what the format describes, or (in strict mode) a component this reader does not know.
class PretrainedTokenizerError : public Error {
 public:
  enum class Reason { missingFile, unreadableFile, malformedFile, unsupportedComponent };

  PretrainedTokenizerError(Reason reason, std::string description)
      : Error(std::move(description)), reason_(reason) {}

  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// A Hugging Face tokenizer folder ("tokenizer.json" and "tokenizer_config.json"): added tokens,
// normalizer, pre-tokenizer, model (BPE, WordPiece, WordLevel or Unigram), post-processor and
// decoder. Immutable once loaded; encoding and decoding may run on any thread at once.
class PretrainedTokenizer {
 public:
  struct Options {
    // Unknown component types fail the load; otherwise an unknown normalizer, pre-tokenizer,
    // post-processor or decoder is left out (an unknown model always fails).
    bool strict = true;
  };

  // Throws PretrainedTokenizerError.
  static std::shared_ptr<const PretrainedTokenizer> load(const std::filesystem::path& folder,
                                                         Options options);
  static std::shared_ptr<const PretrainedTokenizer> load(const std::filesystem::path& folder) {
    return load(folder, Options{});
  }
  // The two files' contents; names in errors are the files' names.
  static std::shared_ptr<const PretrainedTokenizer> fromJson(std::string_view tokenizerJson,
                                                             std::string_view configJson,
                                                             Options options);

  // With special tokens on, the post-processor adds its tokens (for example a template's
  // [CLS] and [SEP]); added tokens in the text are kept whole either way.
  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens = true) const;
  std::string decode(std::span<const std::int64_t> ids, bool skipSpecialTokens = false) const;

  std::optional<std::int64_t> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(std::int64_t id) const;
  bool isSpecialToken(std::int64_t id) const;

  struct Components;
  explicit PretrainedTokenizer(std::unique_ptr<const Components> components);
  ~PretrainedTokenizer();

 private:
  std::unique_ptr<const Components> components_;
};

}  // namespace sonmark
