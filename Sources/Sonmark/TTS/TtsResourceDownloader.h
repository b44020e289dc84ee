#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sonmark {

// Files of the Kokoro repository fetched one by one into the Kokoro folder of the cache.
class TtsResourceDownloader {
 public:
  // The named file in "Models/kokoro" under the cache root (the folder is made on every call),
  // downloaded from the Kokoro repository when absent or when the file there is no lexicon the
  // lexicon reader takes. The download is bounded by what that reader accepts and kept only
  // when the reader would take it. A failed download throws TTSError::modelNotFound "Failed to
  // download <name>: <reason>" and leaves no file behind.
  static std::filesystem::path ensureLexiconFile(const std::string& name);

  // The bytes of "voices/<voice>.json" from the Kokoro repository, at most what the voice reader
  // accepts; any failure is TTSError::modelNotFound "Voice embedding JSON unavailable for
  // <voice>: <reason>".
  static std::string downloadVoiceEmbedding(const std::string& voice);
  // "Models/kokoro/voices/<voice>.json" under the cache root, downloaded when absent or when the
  // file there is no voice file the reader takes; the download is kept under the same rule.
  // Failures are those of downloadVoiceEmbedding, but a file that cannot be written throws the
  // file system's error.
  static void ensureVoiceEmbedding(const std::string& voice);

  // A voice id is a file name: not empty, without "/", "\" or control characters.
  static bool isValidVoiceId(std::string_view voice);
  // The cache root + "Models/kokoro/voices" (not created).
  static std::filesystem::path voicesDirectory();
};

}  // namespace sonmark
