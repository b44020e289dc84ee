#pragma once

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// Makes sure "us_lexicon_cache.json" lies in the Kokoro folder before synthesis reads it,
// without ever failing synthesis: a failure to get the file is only logged.
class LexiconAssetManager {
 public:
  LexiconAssetManager();

  void ensureCoreAssets();

 private:
  void ensureLexiconCache();

  AppLogger logger_;
};

}  // namespace sonmark
