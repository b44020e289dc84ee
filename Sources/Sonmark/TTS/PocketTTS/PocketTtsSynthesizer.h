#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Platform/AsyncStream.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsConstants.h"
#include "Sonmark/TTS/PocketTTS/SeededRNG.h"

namespace sonmark {

class AppLogger;
class PocketTtsModelStore;

// PocketTTS generation: text chunks, key-value cache conditioning, flow-LM steps, flow decoding
// and Mimi decoding. Every operation is stateless; the caller owns the states.
struct PocketTtsSynthesizer {
  static const AppLogger& logger();

  // Synthesis

  struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // WAV, 24 kHz mono
    std::vector<float> samples;
    int frameCount = 0;
    std::optional<int> eosStep;  // within the last chunk
  };

  // One streamed frame: 1920 samples as the Mimi decoder returned them.
  struct AudioFrame {
    std::vector<float> samples;
    int frameIndex = 0;  // step within the chunk
    int chunkIndex = 0;
    int chunkCount = 0;
  };

  // The model store the operations below use, bound per thread for the duration of `operation`;
  // the streaming task keeps the one bound when it started.
  template <class Operation>
  static decltype(auto) withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) {
    const ContextBinding binding(std::move(store));
    return std::forward<Operation>(operation)();
  }
  static std::shared_ptr<PocketTtsModelStore> currentModelStore();

  // A seed of std::nullopt draws 64 bits from the system's random source.
  static SynthesisResult synthesize(std::string_view text, const std::string& voice, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss);
  static SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss);
  // Checks and loads everything first (failures throw here), then generates in a background task
  // that yields each frame as it is decoded. Dropping the stream stops the task; the stream then
  // ends normally.
  static AsyncStream<AudioFrame> synthesizeStreaming(std::string_view text, const std::string& voice,
                                                     float temperature, std::optional<std::uint64_t> seed);
  static AsyncStream<AudioFrame> synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                     float temperature, std::optional<std::uint64_t> seed);

  static std::shared_ptr<MLMultiArray> createBosEmbedding(const std::vector<float>& values);
  static std::shared_ptr<MLMultiArray> createNaNSequence();
  static std::shared_ptr<MLMultiArray> createSequenceFromLatent(const std::vector<float>& latent);
  // (words + 2) × 12.5 frames, truncated.
  static int estimateMaxFrames(std::string_view text);
  static std::uint64_t randomSeed();

  // Conditioning and flow-LM step

  // The six layers' caches [2, 1, 512, 16, 64] and positions [1]; after a model call they are
  // the very arrays the model returned.
  struct KVCacheState {
    std::vector<std::shared_ptr<MLMultiArray>> caches;
    std::vector<std::shared_ptr<MLMultiArray>> positions;
  };

  struct FlowLMStepResult {
    std::shared_ptr<MLMultiArray> transformerOut;
    float eosLogit = 0.0f;
  };

  static KVCacheState emptyKVCacheState();
  // Refuses a voice whose prompt holds fewer than promptLength × 1024 values (or a negative
  // promptLength) with processingFailed, before any model call.
  static void checkVoiceData(const PocketTtsVoiceData& voiceData);
  static std::shared_ptr<MLMultiArray> createConditioningToken(const std::vector<float>& values, std::size_t offset,
                                                               std::size_t dim);
  static void runCondStep(const std::shared_ptr<MLMultiArray>& conditioning, KVCacheState& state, const MLModel& model);
  // The voice prompt's frames, then the text rows, one cond_step call each.
  static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                     const std::vector<std::vector<float>>& textEmbeddings, const MLModel& model);
  static FlowLMStepResult runFlowLMStep(const std::shared_ptr<MLMultiArray>& sequence,
                                        const std::shared_ptr<MLMultiArray>& bosEmb, KVCacheState& state,
                                        const MLModel& model);

  // Flow decoding

  // Integrates the flow decoder from seeded noise with numSteps Euler steps into one latent of
  // 32 values. Throws std::invalid_argument for a negative step count.
  static std::vector<float> flowDecode(const MLMultiArray& transformerOut, int numSteps, float temperature,
                                       const MLModel& model, SeededRNG& rng);
  static std::vector<float> runFlowDecoderStep(const std::shared_ptr<MLMultiArray>& transformerOut,
                                               const std::vector<float>& latent, float s, float t,
                                               const MLModel& model);
  // A new [1, dim] float32 array of the first dim values; throws processingFailed naming
  // `missingText` when the source is shorter.
  static std::shared_ptr<MLMultiArray> reshapeToFlat(const MLMultiArray& source, std::size_t dim,
                                                     const std::string& missingText);

  // Mimi decoder

  struct MimiState {
    std::map<std::string, std::shared_ptr<MLMultiArray>> tensors;
  };

  // Reads "constants_bin/manifest.json" and the tensor files of "mimi_init_state".
  static MimiState loadMimiInitialState(const std::filesystem::path& repository);
  // One frame's 1920 samples; the state's 26 tensors are replaced by the decoder's outputs.
  static std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const MLModel& model);
  // The first count values, float16 converted by element.
  static std::vector<float> readFloatArray(const MLMultiArray& array, std::size_t count);

  // Text chunking

  struct NormalizedChunk {
    std::string text;
    int framesAfterEos = 0;
  };

  static const std::vector<std::string>& abbreviations();
  static std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                            int maxTokens);
  static NormalizedChunk normalizeText(std::string_view text);
  static std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokenIds,
                                                     const PocketTtsConstantsBundle& constants);
  static std::vector<std::string> splitSentences(std::string_view text);
  static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
  static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                         const SentencePieceTokenizer& tokenizer, int maxTokens);
  static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens);
  // Pieces between single spaces, empty pieces dropped.
  static std::vector<std::string_view> words(std::string_view text);

 private:
  class ContextBinding {
   public:
    explicit ContextBinding(std::shared_ptr<PocketTtsModelStore> store);
    ~ContextBinding();
    ContextBinding(const ContextBinding&) = delete;
    ContextBinding& operator=(const ContextBinding&) = delete;

   private:
    std::shared_ptr<PocketTtsModelStore> previous_;
  };
};

}  // namespace sonmark
