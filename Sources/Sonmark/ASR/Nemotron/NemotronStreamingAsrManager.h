#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/ASR/Nemotron/NemotronComponentProfile.h"
#include "Sonmark/ASR/Nemotron/NemotronMelChunker.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingConfig.h"
#include "Sonmark/ASR/NemotronChunkSize.h"
#include "Sonmark/ASR/StreamingAsrEngine.h"
#include "Sonmark/ASR/StreamingModelVariant.h"
#include "Sonmark/ASR/Tokenizer.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/SampleQueue.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/Signpost.h"

namespace sonmark {

class StageClock;

// The cache-aware streaming RNN-T recogniser for the Nemotron 0.6B models (560 ms and 1120 ms
// chunks, four model layouts). It runs one operation at a time: a load, reset or chunk holds
// the operation lock throughout, since every chunk needs the caches the last one left. Queued
// audio and recognised tokens sit behind a separate state lock, so queuing audio and reading the
// partial transcript never wait for a chunk. The partial callback runs without the state lock.
class NemotronStreamingAsrManager : public StreamingAsrEngine {
 public:
  // Shared with the creator: the offline layout's switch of compute units reaches it.
  NemotronStreamingAsrManager(std::shared_ptr<MLModelConfiguration> configuration,
                              std::optional<NemotronChunkSize> requestedChunkSize);
  ~NemotronStreamingAsrManager() override;
  NemotronStreamingAsrManager(const NemotronStreamingAsrManager&) = delete;
  NemotronStreamingAsrManager& operator=(const NemotronStreamingAsrManager&) = delete;

  // A new configuration for the CPU and Neural Engine.
  static std::shared_ptr<MLModelConfiguration> defaultModelConfiguration();
  // The engine of a Nemotron streaming variant, as the engine factory and the sliding-window
  // session make it: the given configuration or a new CPU and Neural Engine one, the variant's
  // chunk size, nothing loaded. Null for a variant of another family.
  static std::unique_ptr<NemotronStreamingAsrManager> forVariant(
      StreamingModelVariant variant, std::shared_ptr<MLModelConfiguration> configuration = nullptr);

  const std::shared_ptr<MLModelConfiguration>& mlConfiguration() const { return mlConfiguration_; }
  std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
  // A copy of the current configuration.
  NemotronStreamingConfig config() const;
  std::optional<std::string> activeTargetLanguage() const;

  // Receives each token of a decode loop with the index of its frame, in place of the token list.
  using TokenSink = std::function<void(int64_t token, int64_t frame)>;

  void setPartialCallback(TranscriptCallback callback);
  void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }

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
  void loadModels() override;

  // "Nemotron 0.6B (<chunk ms>ms)", from the current configuration.
  std::string displayName() const override;

  // Streaming. Audio is converted to 16 kHz mono and queued; a failed conversion queues nothing.
  // Queuing takes only the state lock, so it never waits for a chunk in flight.
  void appendAudio(const AudioPCMBuffer& buffer) override;
  // Queues the buffer and runs every whole chunk (the split-encoder layout only queues). Always
  // returns "": the text comes through the partial callback and getPartialTranscript().
  std::string process(const AudioPCMBuffer& audioBuffer);
  // Runs every whole queued chunk; a failed chunk stays queued.
  void processBufferedAudio() override;
  // Runs what is queued (every whole chunk, then the padded rest; the split-encoder layout
  // transcribes the whole queue from fresh states), returns the transcript and empties the
  // queue and the tokens. Other layouts keep the encoder and decoder state.
  std::string finish() override;
  // One buffer from a fresh stream: chunk by chunk, or through the split-encoder or offline
  // path of the layout. `stop` is checked between offline windows.
  std::string transcribe(const AudioPCMBuffer& audioBuffer, std::stop_token stop = {});

  // Whole-audio paths; both leave their tokens in the token list. The split-encoder path runs
  // the preprocessor once and the encoder over cache-aware mel chunks, on the current states.
  void transcribeSplitEncoder(std::span<const float> samples);
  void processSplitEncoderMelChunk(const NemotronCacheAwareMelChunk& chunk);
  // The offline path decodes long overlapping windows, each from a fresh decoder state, and
  // merges their tokens. One window appends to the tokens; several replace them. Throws
  // CancellationError when `stop` is requested before a window.
  void transcribeOffline(std::span<const float> samples, std::stop_token stop = {});

  // Offline windows in samples, from the configuration's mel width (below 1 counts as 1500).
  struct OfflineWindowGeometry {
    int64_t budget = 0;
    int64_t length = 0;
    int64_t overlap = 0;
    int64_t stride = 0;
    bool operator==(const OfflineWindowGeometry&) const = default;
  };
  static OfflineWindowGeometry offlineWindowGeometry(int64_t maxMelFrames);

  // The compiled-model cache of packages: Caches/Sonmark/CompiledNemotronModels/<stem>-<hash>,
  // and in it <stem>_<units>_<fingerprint>.mlmodelc, compiled first when absent.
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
  void reset() override;
  // The transcript of the tokens so far; "" without a tokenizer.
  std::string getPartialTranscript() const override;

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
  // The streaming encoders' "_next" cache outputs, where given, become the caches.
  void adoptEncoderCaches(const MLFeatureProvider& output);
  // Decodes a chunk's frames from the stored decoder state, stores the state back, reports the
  // partial transcript and counts the chunk (in the profile too, while profiling).
  void completeChunk(const MLMultiArray& encoded, int64_t frames, bool profiling, const StageClock& chunkClock);

  // Stream operations; the operation lock is held.
  void ensureModelsLoadedLocked() const;
  // Runs whole queued chunks, re-reading the queue and the sizes on every pass.
  void runChunkLoopLocked();
  void transcribeSplitEncoderLocked(std::span<const float> samples);
  void processSplitEncoderMelChunkLocked(const NemotronCacheAwareMelChunk& chunk);
  void transcribeOfflineLocked(std::span<const float> samples, const std::stop_token& stop);
  void decodeOfflineWindow(std::span<const float> samples, const TokenSink& tokenSink);
  // The preprocessor's mel of whole audio and its valid frames, never more than the mel has.
  std::pair<std::shared_ptr<MLMultiArray>, int64_t> preprocessWholeAudio(std::span<const float> samples);
  std::shared_ptr<MLMultiArray> sliceFullMel(const MLMultiArray& mel, int64_t copyFrames, int64_t targetWidth) const;
  // Takes the transcript and empties the token list.
  std::string takeTranscript();

  const AppLogger logger_{"NemotronStreaming"};
  const std::shared_ptr<MLModelConfiguration> mlConfiguration_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;
  const AudioConverter audioConverter_;
  std::atomic<int64_t> processedChunks_{0};
  // The chunk being run, copied out of the queue; reused from chunk to chunk.
  std::vector<float> chunkScratch_;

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
