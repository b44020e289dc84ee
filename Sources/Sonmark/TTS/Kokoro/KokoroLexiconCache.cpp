/*
 * Reads the word lexicon from its JSON file, keeps just the phoneme tokens the model knows, and
 * publishes the result as two immutable maps. A load builds new maps without holding `mutex_` and
 * swaps them in at the end, so snapshots already taken stay as they were. Filtering happens at
 * load time: a later ensureLoaded with other allowed tokens does not refilter maps that count as
 * loaded.
 */
#include "Sonmark/TTS/Kokoro/KokoroLexiconCache.h"

#include <nlohmann/json.hpp>

#include "Sonmark/Platform/Tokenizers/Utf8.h"
#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TtsResourceFiles.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

std::int64_t utf16Length(const std::string& text) {
  std::int64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = utf8::decode(text, i);
    // Scalars above U+FFFF take a surrogate pair in UTF-16, so "a" followed by U+1F600 counts 1 +
    // 2 = 3.
    units += decoded.scalar > 0xFFFF ? 2 : 1;
    i += decoded.length;
  }
  return units;
}

}  // namespace

// Starts with empty maps rather than null pointers, so metrics() can read them before the first
// load.
KokoroLexiconCache::KokoroLexiconCache()
    : maps_{std::make_shared<const WordMap>(), std::make_shared<const WordMap>()} {}

void KokoroLexiconCache::ensureLoaded(const fs::path& kokoroDirectory, const std::set<std::string>& allowedTokens) {
  // Held for the whole load, so a second caller waits here and then checks the finished result
  // before reading the file itself.
  std::lock_guard load(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    // Only a non-empty case-sensitive map counts as loaded for good.
    if (isLoaded_ && !maps_.caseSensitiveWordToPhonemes->empty()) return;
  }
  if (!loadFromCache(kokoroDirectory / "us_lexicon_cache.json", allowedTokens)) {
    throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
  }
}

bool KokoroLexiconCache::loadFromCache(const fs::path& file, const std::set<std::string>& allowedTokens) {
  if (!fs::exists(file)) return false;
  WordMap lower;
  WordMap caseSensitive;
  try {
    const nlohmann::json payload = TtsResourceFiles::readLexiconFile(file);
    TtsResourceFiles::walkLexicon(payload, [&](bool isCaseSensitive, const std::string& word, const nlohmann::json& tokens) {
      // Each token list filtered to the tokens the model knows.
      std::vector<std::string> kept;
      for (const auto& token : tokens) {
        const auto& text = token.get_ref<const std::string&>();
        // A word whose tokens are all unknown stays in the map with an empty list.
        if (allowedTokens.count(text)) kept.push_back(text);
      }
      (isCaseSensitive ? caseSensitive : lower).emplace(word, std::move(kept));
    });
  } catch (const std::exception& error) {
    KokoroSynthesizer::logger().warning(std::string("Failed to load lexicon cache: ") + error.what());
    std::lock_guard lock(mutex_);
    // A file that fails to parse also drops maps loaded earlier, whereas a missing file or an
    // empty lower-case map leaves them in place.
    maps_ = {std::make_shared<const WordMap>(), std::make_shared<const WordMap>()};
    isLoaded_ = false;
    return false;
  }
  if (lower.empty()) return false;
  const std::size_t count = lower.size();
  {
    std::lock_guard lock(mutex_);
    maps_ = {std::make_shared<const WordMap>(std::move(lower)), std::make_shared<const WordMap>(std::move(caseSensitive))};
    isLoaded_ = true;
  }
  KokoroSynthesizer::logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
  return true;
}

KokoroLexiconCache::Metrics KokoroLexiconCache::metrics() const {
  // One snapshot serves both maps, so a concurrent load cannot mix old and new counts; a word
  // present in both maps counts twice.
  const Maps current = maps();
  Metrics metrics;
  for (const auto* map : {current.wordToPhonemes.get(), current.caseSensitiveWordToPhonemes.get()}) {
    metrics.entryCount += static_cast<std::int64_t>(map->size());
    for (const auto& [word, tokens] : *map) {
      metrics.utf16CodeUnitCount += utf16Length(word);
      metrics.phonemeTokenCount += static_cast<std::int64_t>(tokens.size());
      for (const auto& token : tokens) metrics.utf16CodeUnitCount += utf16Length(token);
    }
  }
  return metrics;
}

KokoroLexiconCache::Maps KokoroLexiconCache::maps() const {
  std::lock_guard lock(mutex_);
  return maps_;
}

bool KokoroLexiconCache::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}

}  // namespace sonmark
