#pragma once

#include <filesystem>

namespace sonmark {

// The speech-synthesis cache: ".cache/sonmark" in the home folder, the Kokoro folder
// "Models/kokoro" under it.
class TtsModels {
 public:
  // The cache root, created with its missing parents unless something already stands there;
  // throws the file system's error when it cannot be made.
  static std::filesystem::path cacheDirectoryURL();
  static std::filesystem::path getCacheDirectory() { return cacheDirectoryURL(); }
  // The cache root followed by "Models/kokoro" (not created).
  static std::filesystem::path kokoroDirectory() { return getCacheDirectory() / "Models" / "kokoro"; }
};

}  // namespace sonmark
