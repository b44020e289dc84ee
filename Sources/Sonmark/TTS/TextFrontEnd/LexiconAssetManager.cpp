#include "Sonmark/TTS/TextFrontEnd/LexiconAssetManager.h"

#include <exception>

#include "Sonmark/TTS/TtsResourceDownloader.h"

namespace sonmark {

LexiconAssetManager::LexiconAssetManager() : logger_("com.sonmark.tts", "LexiconAssetManager") {}

void LexiconAssetManager::ensureCoreAssets() { ensureLexiconCache(); }

void LexiconAssetManager::ensureLexiconCache() {
  // No lock: the file is written in one atomic step, so overlapping calls each see it whole or
  // absent, at worst fetching it twice.
  try {
    TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
  } catch (const std::exception& error) {
    logger_.warning(std::string("Failed to download lexicon cache: ") + error.what());
  }
}

}  // namespace sonmark
