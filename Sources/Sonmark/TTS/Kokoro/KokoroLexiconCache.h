#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonmark {

// The word lexicon "us_lexicon_cache.json" ({"lower": {word: [tokens]}, "caseSensitive": {…}}),
// each token list filtered to the tokens the model knows. Loads run one at a time.
class KokoroLexiconCache {
 public:
  using WordMap = std::unordered_map<std::string, std::vector<std::string>>;

  struct Metrics {
    std::int64_t entryCount = 0;
    std::int64_t phonemeTokenCount = 0;
    std::int64_t utf16CodeUnitCount = 0;
  };

  // The maps as they stood when taken; later loads do not change them.
  struct Maps {
    std::shared_ptr<const WordMap> wordToPhonemes;
    std::shared_ptr<const WordMap> caseSensitiveWordToPhonemes;
  };

  KokoroLexiconCache();

  // Loads "us_lexicon_cache.json" from the Kokoro folder unless loaded with a non-empty
  // case-sensitive map; throws TTSError::processingFailed "Missing lexicon cache (expected
  // us_lexicon_cache.json)" when no usable lexicon results.
  void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);
  Metrics metrics() const;
  Maps maps() const;
  bool isLoaded() const;

 private:
  friend struct KokoroTestAccess;
  bool loadFromCache(const std::filesystem::path& file, const std::set<std::string>& allowedTokens);

  // Serialises loads; `mutex_` guards the fields only for a read or a store.
  std::mutex loadMutex_;
  mutable std::mutex mutex_;
  Maps maps_;
  bool isLoaded_ = false;
};

}  // namespace sonmark
