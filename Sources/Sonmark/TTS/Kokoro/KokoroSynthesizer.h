#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/TTS/Kokoro/KokoroChunker.h"
#include "Sonmark/TTS/Kokoro/KokoroLexiconCache.h"
#include "Sonmark/TTS/Kokoro/KokoroModelCache.h"
#include "Sonmark/TTS/Kokoro/KokoroVocabulary.h"
#include "Sonmark/TTS/Kokoro/MultiArrayPool.h"
#include "Sonmark/TTS/TextFrontEnd/TtsPhoneticOverride.h"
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
    return withContext(std::move(bound), std::forward<Operation>(operation));
  }
  template <class Operation>
  static decltype(auto) withLexiconAssets(std::shared_ptr<LexiconAssetManager> assets, Operation&& operation) {
    Context bound = context();
    bound.lexiconAssets = std::move(assets);
    return withContext(std::move(bound), std::forward<Operation>(operation));
  }
  template <class Operation>
  static decltype(auto) withCustomLexicon(std::shared_ptr<const TtsCustomLexicon> lexicon, Operation&& operation) {
    Context bound = context();
    bound.customLexicon = std::move(lexicon);
    return withContext(std::move(bound), std::forward<Operation>(operation));
  }
  template <class Operation>
  static decltype(auto) withContext(Context bound, Operation&& operation) {
    Binding binding(std::move(bound));
    return std::forward<Operation>(operation)();
  }

  // The logger of synthesis, category "KokoroSynthesizer".
  static const AppLogger& logger();
  // printf-style formatting of one number ("%.3f").
  static std::string formatted(const char* format, double value);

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

  // Synthesis
  struct ChunkInfo {
    std::int64_t index = 0;
    std::string text;
    std::int64_t wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    int pauseAfterMs = 0;
    std::int64_t tokenCount = 0;
    // The chunk's own audio, never crossfaded.
    std::vector<float> samples;
    KokoroVariant variant = KokoroVariant::fiveSecond;
  };
  struct Diagnostics {
    // Bytes of each used variant's compiled model folder.
    std::map<KokoroVariant, std::int64_t> variantFootprints;
    std::int64_t lexiconEntryCount = 0;
    std::int64_t lexiconEstimatedBytes = 0;
    std::int64_t audioSampleBytes = 0;
    std::int64_t outputWavBytes = 0;
    Diagnostics updating(std::int64_t audioSampleBytes, std::int64_t outputWavBytes) const;
  };
  struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // a 24 kHz mono WAV file
    std::vector<ChunkInfo> chunks;
    std::optional<Diagnostics> diagnostics;
  };
  struct TokenCapacities {
    std::int64_t shortLength = 0;  // the 5 s variant
    std::int64_t longLength = 0;   // the 15 s variant
    std::int64_t capacity(KokoroVariant variant) const {
      return variant == KokoroVariant::fifteenSecond ? longLength : shortLength;
    }
  };
  struct ChunkInfoTemplate {
    std::int64_t index = 0;
    std::string text;
    std::int64_t wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    int pauseAfterMs = 0;
    std::int64_t tokenCount = 0;
    KokoroVariant variant = KokoroVariant::fiveSecond;
    std::int64_t targetTokens = 0;
  };
  struct ChunkEntry {
    TextChunk chunk;
    std::vector<std::int32_t> inputIds;
    ChunkInfoTemplate info;
  };
  struct ChunkSynthesisResult {
    std::int64_t index = 0;
    std::vector<float> samples;
    double predictionTime = 0;
  };
  struct LexiconFigures {
    std::int64_t entryCount = 0;
    std::int64_t utf16CodeUnitCount = 0;
  };

  // Needs the lexicon assets and model cache context values.
  static SynthesisResult synthesizeDetailed(const std::string& text, const std::string& voice, float voiceSpeed,
                                            std::optional<KokoroVariant> variantPreference,
                                            const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss);
  static std::vector<std::uint8_t> synthesize(const std::string& text, const std::string& voice, float voiceSpeed,
                                              std::optional<KokoroVariant> variantPreference,
                                              const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss);
  // Trimmed, brackets removed, white space runs made one space; throws processingFailed when
  // nothing is left.
  static std::string sanitizeInput(std::string_view text);
  static std::string removeDelimiterCharacters(std::string_view text);
  static TokenCapacities capacities(std::optional<KokoroVariant> preference);
  static std::int64_t tokenBudget(std::optional<KokoroVariant> preference);
  static KokoroVariant selectVariant(std::int64_t tokenCount, std::optional<KokoroVariant> preference,
                                     const TokenCapacities& capacities);
  static std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks, const KokoroVocabulary::Map& vocabulary,
                                                   std::optional<KokoroVariant> preference, const TokenCapacities& capacities);
  // 0, the known phonemes' ids, 0.
  static std::vector<std::int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes,
                                                      const KokoroVocabulary::Map& vocabulary);
  static std::vector<std::int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes);
  // One model run: the chunk's samples and the prediction time in seconds.
  static std::pair<std::vector<float>, double> synthesizeChunk(const TextChunk& chunk, const std::vector<std::int32_t>& inputIds,
                                                               KokoroVariant variant, std::int64_t targetTokens,
                                                               const std::vector<float>& referenceVector);
  // Joins the index-ordered results, normalises, optionally de-esses and applies the voice speed.
  static SynthesisResult assembleOutput(const std::vector<ChunkSynthesisResult>& results,
                                        const std::vector<ChunkEntry>& entries, const LexiconFigures& lexicon,
                                        float voiceSpeed, bool deEss);
  static std::vector<float> adjustSamples(const std::vector<float>& samples, float factor);
  static MultiArrayPool& multiArrayPool();

  // Test hooks around every chunk job (index of the chunk); both may be empty.
  struct ChunkJobHooks {
    std::function<void(std::size_t)> started;
    std::function<void(std::size_t)> finished;
  };
  static void setChunkJobHooks(ChunkJobHooks hooks);

 private:
  friend struct KokoroTestAccess;
  static KokoroModelCache& requireModelCache();
  // Empties the process-wide voice caches.
  static void clearVoiceEmbeddingCaches();
};

}  // namespace sonmark
