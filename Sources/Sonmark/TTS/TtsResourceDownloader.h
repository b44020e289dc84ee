#pragma once

#include <filesystem>
#include <string>

namespace sonmark {

// Files of the Kokoro repository fetched one by one into the Kokoro folder of the cache.
class TtsResourceDownloader {
 public:
  // The named file in "Models/kokoro" under the cache root (the folder is made on every call),
  // downloaded from the Kokoro repository when absent. A failed download throws
  // TTSError::modelNotFound "Failed to download <name>: <reason>" and leaves no file behind.
  static std::filesystem::path ensureLexiconFile(const std::string& name);
};

}  // namespace sonmark
