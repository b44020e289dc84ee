#include "Sonmark/TTS/Kokoro/KokoroLexiconCache.h"

#include <nlohmann/json.hpp>

#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"
#include "Sonmark/TTS/TTSError.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaximumLexiconBytes = 512u << 20;

class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One member of the payload: an object of string arrays, decoded strictly.
KokoroLexiconCache::WordMap decodeMember(const nlohmann::json& payload, const char* key,
                                         const std::set<std::string>& allowed) {
  const auto member = payload.find(key);
  if (member == payload.end()) throw PayloadError(std::string("key '") + key + "' not found");
  if (!member->is_object()) throw PayloadError(std::string("'") + key + "' is not an object");
  KokoroLexiconCache::WordMap map;
  map.reserve(member->size());
  for (auto it = member->begin(); it != member->end(); ++it) {
    if (!it.value().is_array()) throw PayloadError("'" + std::string(key) + "." + it.key() + "' is not an array");
    std::vector<std::string> tokens;
    for (const auto& token : it.value()) {
      if (!token.is_string()) throw PayloadError("'" + std::string(key) + "." + it.key() + "' holds a non-string");
      const auto& text = token.get_ref<const std::string&>();
      if (allowed.count(text)) tokens.push_back(text);
    }
    map.emplace(it.key(), std::move(tokens));
  }
  return map;
}

std::int64_t utf16Length(const std::string& text) {
  std::int64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = utf8::decode(text, i);
    units += decoded.scalar > 0xFFFF ? 2 : 1;
    i += decoded.length;
  }
  return units;
}

}  // namespace

KokoroLexiconCache::KokoroLexiconCache()
    : maps_{std::make_shared<const WordMap>(), std::make_shared<const WordMap>()} {}

void KokoroLexiconCache::ensureLoaded(const fs::path& kokoroDirectory, const std::set<std::string>& allowedTokens) {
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
    const std::string bytes = readModelFile(file, kMaximumLexiconBytes);
    const nlohmann::json payload = nlohmann::json::parse(bytes);
    if (!payload.is_object()) throw PayloadError("the payload is not an object");
    lower = decodeMember(payload, "lower", allowedTokens);
    caseSensitive = decodeMember(payload, "caseSensitive", allowedTokens);
  } catch (const std::exception& error) {
    KokoroSynthesizer::logger().warning(std::string("Failed to load lexicon cache: ") + error.what());
    std::lock_guard lock(mutex_);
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
