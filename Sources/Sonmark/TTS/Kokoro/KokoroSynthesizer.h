#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonmark/TTS/Kokoro/KokoroLexiconCache.h"
#include "Sonmark/TTS/Kokoro/KokoroModelCache.h"
#include "Sonmark/TTS/TtsModels.h"

namespace sonmark {

class LexiconAssetManager;
class TtsCustomLexicon;

// The stateless core of Kokoro synthesis.
class KokoroSynthesizer {
 public:
  // Values bound around one synthesis: the calling thread sees them while the binding lives,
  // and work handed to other threads carries them along (`Binding(Context)`).
  struct Context {
    std::shared_ptr<KokoroModelCache> modelCache;
    std::shared_ptr<LexiconAssetManager> lexiconAssets;
    std::shared_ptr<const TtsCustomLexicon> customLexicon;
  };
  // The calling thread's context.
  static const Context& context();

  // Binds a context on the calling thread for its lifetime, restoring the one before.
  class Binding {
   public:
    explicit Binding(Context context);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    Context previous_;
  };

  template <class Operation>
  static decltype(auto) withModelCache(std::shared_ptr<KokoroModelCache> cache, Operation&& operation) {
    Context bound = context();
    bound.modelCache = std::move(cache);
    Binding binding(std::move(bound));
    return std::forward<Operation>(operation)();
  }
  template <class Operation>
  static decltype(auto) withLexiconAssets(std::shared_ptr<LexiconAssetManager> assets, Operation&& operation) {
    Context bound = context();
    bound.lexiconAssets = std::move(assets);
    Binding binding(std::move(bound));
    return std::forward<Operation>(operation)();
  }
  template <class Operation>
  static decltype(auto) withCustomLexicon(std::shared_ptr<const TtsCustomLexicon> lexicon, Operation&& operation) {
    Context bound = context();
    bound.customLexicon = std::move(lexicon);
    Binding binding(std::move(bound));
    return std::forward<Operation>(operation)();
  }

  // Models, through the bound model cache
  static void loadModel(std::optional<KokoroVariant> variant = std::nullopt);
  static std::shared_ptr<MLModel> model(KokoroVariant variant);
  // The bound lexicon assets' lexicon file.
  static void ensureRequiredFiles();
  static std::int64_t inferTokenLength(const MLModel& model) { return kokoroTokenLength(model); }
  static std::int64_t refDim(const MLModel& model) { return kokoroReferenceDimension(model); }
  static std::int64_t directorySize(const std::filesystem::path& folder) { return kokoroDirectorySize(folder); }

  // Lexicon
  using LexiconCache = KokoroLexiconCache;
  static LexiconCache& lexiconCache();
  // Loads the vocabulary, then the lexicon cache filtered to its tokens. Never downloads.
  static void loadSimplePhonemeDictionary();
  // Fails when words the lexicon lacks need the English G2P model and it cannot be loaded
  // (with "CI" set, a warning on standard output instead).
  static void validateTextHasDictionaryCoverage(std::string_view text);

  // Voice embeddings
  struct VoiceEmbeddingPayload {
    std::filesystem::path sourceURL;
    std::shared_ptr<const nlohmann::json> json;
  };
  struct VoiceEmbeddingData {
    std::string voiceID;
    std::vector<float> vector;
    float l2Norm = 0;
  };
  struct VoiceEmbeddingCacheKey {
    std::string voiceID;
    std::int64_t phonemeCount = 0;
    auto operator<=>(const VoiceEmbeddingCacheKey&) const = default;
  };

  // One picked vector per distinct input-id count, keyed by that count.
  static std::map<std::int64_t, VoiceEmbeddingData> prepareVoiceEmbeddingCache(
      const std::string& voice, const std::vector<std::int64_t>& inputIdCounts, std::int64_t embeddingDimension);
  static VoiceEmbeddingData fetchVoiceEmbeddingData(const std::string& voice, std::int64_t phonemeCount,
                                                    std::int64_t expectedDimension);
  // The picked vector as a float32 [1, D] array, D from the bound model cache.
  static std::shared_ptr<MLMultiArray> loadVoiceEmbedding(const std::string& voice, std::int64_t phonemeCount);
  static VoiceEmbeddingPayload cachedVoiceEmbeddingPayload(const std::string& voice,
                                                           const std::vector<std::filesystem::path>& candidates);
  static std::optional<std::vector<float>> parseVoiceEmbeddingVector(const nlohmann::json& json, const std::string& voiceID,
                                                                     std::int64_t phonemeCount);
  static std::vector<std::filesystem::path> candidateVoiceEmbeddingURLs(const std::string& voice,
                                                                        const std::filesystem::path& cwd,
                                                                        const std::filesystem::path& voicesDir);
  // Whether the voice's file content is already cached (read under the cache's lock).
  static bool hasCachedVoiceEmbeddingPayload(const std::string& voice);

 private:
  friend struct KokoroTestAccess;
  static KokoroModelCache& requireModelCache();
  // Empties the process-wide voice caches.
  static void clearVoiceEmbeddingCaches();
};

}  // namespace sonmark
