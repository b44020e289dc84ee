#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// Kokoro phoneme token to model token id, from "vocab_index.json" in the Kokoro folder
// (downloaded when absent), loaded once per process.
class KokoroVocabulary {
 public:
  using Map = std::unordered_map<std::string, std::int32_t>;

  static KokoroVocabulary& shared();

  // The loaded map; loads it first on the first call and after a failed load.
  std::shared_ptr<const Map> getVocabulary();

 private:
  friend struct KokoroTestAccess;
  KokoroVocabulary();

  std::shared_ptr<const Map> loadVocabulary();
  void downloadVocabularyFile(const std::filesystem::path& cacheRoot);

  AppLogger logger_;
  std::mutex mutex_;
  std::shared_ptr<const Map> vocabulary_;
};

}  // namespace sonmark
