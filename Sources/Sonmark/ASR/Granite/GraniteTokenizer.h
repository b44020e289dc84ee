#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark {

class PretrainedTokenizer;

// The tokenizer of a Granite model folder ("tokenizer.json" and "tokenizer_config.json"),
// read strictly: an unknown component or a malformed file fails the load. Immutable; shared by
// the bundle and its recogniser.
class GraniteTokenizer {
 public:
  // Throws tokenizerNotFound without "tokenizer.json", tokenizerFailed when the folder is rejected.
  explicit GraniteTokenizer(const std::filesystem::path& modelDirectory);
  ~GraniteTokenizer();
  GraniteTokenizer(const GraniteTokenizer&) = delete;
  GraniteTokenizer& operator=(const GraniteTokenizer&) = delete;

  std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens) const;
  // Special tokens skipped, ids outside the vocabulary ignored, white space and line breaks
  // trimmed at both ends; lower-cased (root locale) when asked.
  std::string decode(std::span<const int64_t> ids, bool lowercased) const;

 private:
  std::shared_ptr<const PretrainedTokenizer> tokenizer_;
};

}  // namespace sonmark
