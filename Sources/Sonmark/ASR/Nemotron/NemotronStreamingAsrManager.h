#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/ASR/NemotronChunkSize.h"
#include "Sonmark/ASR/Nemotron/NemotronComponentProfile.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingConfig.h"
#include "Sonmark/ASR/Tokenizer.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/SampleQueue.h"
#include "Sonmark/Platform/MLModel.h"
#include "Sonmark/Platform/Signpost.h"

namespace sonmark {

// The cache-aware streaming RNN-T recogniser for the Nemotron 0.6B models (560 ms and 1120 ms
// chunks, four model layouts). It runs one operation at a time: a load, reset or chunk holds
// the operation lock throughout, since every chunk needs the caches the last one left. Queued
// audio and recognised tokens sit behind a separate state lock, so queuing audio and reading the
// partial transcript never wait for a chunk. The partial callback runs without the state lock.
class NemotronStreamingAsrManager {
 public:
  using TranscriptCallback = std::function<void(const std::string&)>;

  // Shared with the creator: the offline layout's switch of compute units reaches it.
  NemotronStreamingAsrManager(std::shared_ptr<MLModelConfiguration> configuration,
                              std::optional<NemotronChunkSize> requestedChunkSize);
  ~NemotronStreamingAsrManager();
  NemotronStreamingAsrManager(const NemotronStreamingAsrManager&) = delete;
  NemotronStreamingAsrManager& operator=(const NemotronStreamingAsrManager&) = delete;

  // A new configuration for the CPU and Neural Engine.
  static std::shared_ptr<MLModelConfiguration> defaultModelConfiguration();

  const std::shared_ptr<MLModelConfiguration>& mlConfiguration() const { return mlConfiguration_; }
  std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
  // A copy of the current configuration.
  NemotronStreamingConfig config() const;
  std::optional<std::string> activeTargetLanguage() const;

  // Receives each token of a decode loop with the index of its frame, in place of the token list.
  using TokenSink = std::function<void(int64_t token, int64_t frame)>;

  void setPartialCallback(TranscriptCallback callback);

  // Component profiling: switching either way starts a fresh, all-zero profile. While it is on,
  // the chunk paths add stage times and mark each stage as a signpost interval.
  void setComponentProfilingEnabled(bool enabled);
  NemotronComponentProfile componentProfileSnapshot() const;
  // An open interval, or nothing while profiling is off.
  std::optional<Signposter::Interval> beginProfileInterval(const char* name) const;
  void endProfileInterval(const char* name, std::optional<Signposter::Interval>& interval) const;

  // Chooses the prompt language; throws ASRError.processingFailed without a runtime prompt or
  // for a language the prompt dictionary lacks (naming the first 12 it has).
  void setTargetLanguage(const std::string& language);

  // Loads configuration, models and tokenizer from the folder and starts a fresh stream. Every
  // model field is replaced (roles the folder lacks become absent); nothing changes unless all
  // of it loaded. Packages without a compiled sibling are compiled once into the compiled-model
  // cache.
  void loadModels(const std::filesystem::path& modelDir);
  // The folder of the requested chunk size in the model cache, downloaded first when its
  // "encoder/encoder_int8.mlmodelc" is missing.
  void loadModels();

  // The compiled-model cache of packages: Caches/Sonmark/CompiledNemotronModels/<stem>-<hash>,
  // and in it <stem>_<units>_<mtime ms>.mlmodelc, compiled first when absent.
  static std::filesystem::path compiledArtifactsDirectory(const std::filesystem::path& package);
  static std::filesystem::path compiledModelURL(const std::filesystem::path& package, MLComputeUnits units);

  // One chunk of 16 kHz samples through preprocessor, encoder and greedy decoding, carrying the
  // caches, mel cache and decoder state to the next chunk. The layout picks the legacy path or
  // the single-encoder path. Throws ASRError (notInitialized, processingFailed) and model errors.
  void processChunk(std::span<const float> samples);

  // The encoder's mel input around the mel cache (legacy), the new mel cache, and the
  // single-encoder mel input; they read the current mel cache and configuration.
  std::shared_ptr<MLMultiArray> prependMelCache(const MLMultiArray& mel) const;
  std::shared_ptr<MLMultiArray> extractMelCache(const MLMultiArray& mel) const;
  std::shared_ptr<MLMultiArray> buildSingleEncoderMelInput(const MLMultiArray& mel,
                                                           std::optional<int64_t> totalMelFrames = std::nullopt,
                                                           std::optional<int64_t> preEncodeCache = std::nullopt) const;
  // The one-hot prompt vector of the active language (else the configured one, else "auto"),
  // built once per language.
  std::shared_ptr<MLMultiArray> createPromptVector();

  // Greedy RNN-T decoding of frames 0 ..< numEncoderFrames of "encoded" ([1, D, frames]). The
  // token and states are updated after every emission, also when a later step fails; tokens go
  // to the sink when one is given, else to the token list. At most 10 symbols per frame.
  void runGreedyRnntDecodeLoop(const MLMultiArray& encoded, int64_t numEncoderFrames, int32_t& currentToken,
                               std::shared_ptr<MLMultiArray>& currentH, std::shared_ptr<MLMultiArray>& currentC,
                               bool shouldProfile, const TokenSink& tokenSink = nullptr);

  // Empties the queue and the tokens and recreates the model states; never fails (a state
  // failure is logged).
  void reset();
  // The transcript of the tokens so far; "" without a tokenizer.
  std::string getPartialTranscript() const;

  // Read-only views for callers and tests.
  struct Models {
    std::shared_ptr<MLModel> preprocessor;
    std::shared_ptr<MLModel> encoder;
    std::shared_ptr<MLModel> encoderInit;
    std::shared_ptr<MLModel> encoderStep;
    std::shared_ptr<MLModel> decoder;
    std::shared_ptr<MLModel> joint;
    std::shared_ptr<MLModel> jointDecision;
  };
  struct StreamingState {
    std::shared_ptr<MLMultiArray> cacheChannel;
    std::shared_ptr<MLMultiArray> cacheTime;
    std::shared_ptr<MLMultiArray> cacheLen;
    std::shared_ptr<MLState> encoderState;
    std::shared_ptr<MLMultiArray> melCache;
    std::shared_ptr<MLMultiArray> hState;
    std::shared_ptr<MLMultiArray> cState;
    int32_t lastToken = 0;
  };
  Models models() const;
  StreamingState streamingState() const;
  std::vector<int64_t> accumulatedTokenIds() const;
  std::size_t bufferedSampleCount() const;
  int64_t processedChunks() const { return processedChunks_.load(); }

 private:
  friend struct NemotronTestAccess;

  // Fresh encoder caches and decoder state for a configuration and its encoder.
  static StreamingState makeStates(const NemotronStreamingConfig& config, const MLModel* encoder);
  void resetStatesLocked();
  void loadModelsLocked(const std::filesystem::path& modelDir);
  std::shared_ptr<MLModel> loadCoreMLModel(const std::filesystem::path& path,
                                           const MLModelConfiguration& configuration) const;
  // Caller holds the state lock.
  std::string transcriptLocked() const;

  // Chunk steps; the operation lock is held.
  void processChunkLocked(std::span<const float> samples);
  void processLegacyChunk(std::span<const float> samples);
  void processSingleEncoderChunk(std::span<const float> samples);
  void decodeLoopLocked(const MLMultiArray& encoded, int64_t numEncoderFrames, int32_t& currentToken,
                        std::shared_ptr<MLMultiArray>& currentH, std::shared_ptr<MLMultiArray>& currentC,
                        bool shouldProfile, const TokenSink& tokenSink);
  std::shared_ptr<MLMultiArray> createPromptVectorLocked();
  void appendToken(int64_t token);
  // Calls the partial callback, outside the state lock, with the transcript of every token so
  // far, when a callback, a tokenizer and tokens are there.
  void reportPartialTranscript(bool skipSpecialTokens);
  void addProfileTime(double NemotronComponentProfile::*field, double seconds);

  const AppLogger logger_{"NemotronStreaming"};
  const std::shared_ptr<MLModelConfiguration> mlConfiguration_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;
  const AudioConverter audioConverter_;
  std::atomic<int64_t> processedChunks_{0};

  // Held across a whole load, reset or chunk; guards the fields up to the state lock.
  mutable std::mutex operationMutex_;
  Models models_;
  StreamingState state_;
  std::optional<std::string> activeTargetLanguage_;
  std::shared_ptr<MLMultiArray> promptVectorCache_;

  // Guards the queue, the tokens, the callback, and the configuration and tokenizer as callers
  // see them between chunks (they change only under both locks). Never held across a model run
  // or a callback.
  mutable std::mutex stateMutex_;
  NemotronStreamingConfig config_;
  std::shared_ptr<Tokenizer> tokenizer_;
  SampleQueue audioBuffer_;
  std::vector<int64_t> accumulatedTokenIds_;
  TranscriptCallback partialCallback_;

  const Signposter signposter_;
  mutable std::mutex profileMutex_;
  std::atomic<bool> componentProfilingEnabled_{false};
  NemotronComponentProfile componentProfile_;
};

}  // namespace sonmark
