#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/TTS/TtsModels.h"

namespace sonmark {

// The Kokoro variants of one manager, loaded on first request and kept, with their token
// lengths and the style-vector length. Safe to share between threads; downloads run outside
// the lock, so two first requests for one variant may both download it.
class KokoroModelCache {
 public:
  // `directory` replaces the cache root as the base of downloads.
  explicit KokoroModelCache(std::optional<std::filesystem::path> directory = std::nullopt);

  // Both variants when `variants` is empty.
  void loadModelsIfNeeded(const std::set<KokoroVariant>& variants = {});
  std::shared_ptr<MLModel> model(KokoroVariant variant);
  std::int64_t tokenLength(KokoroVariant variant);
  // Loads only the 15-second variant when nothing is loaded yet.
  std::int64_t referenceEmbeddingDimension();
  // Makes the record's variants ready without any download.
  void registerPreloadedModels(const TtsModels& models);

  const std::optional<std::filesystem::path>& directory() const { return directory_; }

 private:
  struct State {
    std::map<KokoroVariant, std::shared_ptr<MLModel>> kokoroModels;
    std::map<KokoroVariant, std::int64_t> tokenLengthCache;
    std::map<KokoroVariant, std::shared_ptr<MLModel>> downloadedModels;
    std::optional<std::int64_t> referenceDimension;
  };
  static std::shared_ptr<MLModel> referenceModel(const State& state);

  AppLogger logger_;
  std::optional<std::filesystem::path> directory_;
  Guarded<State> state_;
};

}  // namespace sonmark
