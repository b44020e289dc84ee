#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/ASR/StreamingAsrEngine.h"
#include "Sonmark/ASR/StreamingChunkSize.h"
#include "Sonmark/ASR/Tokenizer.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/LogMelFeatures.h"
#include "Sonmark/Foundation/SampleQueue.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Streaming/RnntDecoder.h"

namespace sonmark {

// Live recognition on a cache-aware streaming Parakeet encoder and an RNNT decoder with an
// end-of-utterance token. Audio is cut into overlapping chunks of the chunk size; each runs
// once through the log-mel front end, the encoder (whose four cache tensors carry from chunk to
// chunk) and the decoder. After every chunk with tokens the partial callback gets the whole
// text; when the decoder keeps reporting end of utterance without tokens for the debounce time,
// the end-of-utterance callback fires once until reset().
class StreamingEouAsrManager : public StreamingAsrEngine {
 public:
  // The encoder's state tensors, adopted from its outputs chunk after chunk.
  struct EncoderStates {
    std::shared_ptr<MLMultiArray> preCache;             // [1, 128, preCacheSize] float32
    std::shared_ptr<MLMultiArray> cacheLastChannel;     // [17, 1, 70, 512] float32
    std::shared_ptr<MLMultiArray> cacheLastTime;        // [17, 1, 512, 8] float32
    std::shared_ptr<MLMultiArray> cacheLastChannelLen;  // [1] int32
  };

  explicit StreamingEouAsrManager(MLModelConfiguration configuration = {},
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                  int64_t eouDebounceMs = 1280, bool debugFeatures = false);
  ~StreamingEouAsrManager() override;

  bool eouDetected() const;
  int64_t eouDebounceMs() const { return eouDebounceMs_.load(); }
  void setEouDebounceMs(int64_t milliseconds) { eouDebounceMs_.store(milliseconds); }
  MLModelConfiguration configuration() const;
  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool debugFeatures() const { return debugFeatures_; }

  void setEouCallback(TranscriptCallback callback);
  void setPartialCallback(TranscriptCallback callback);

  // Loads "streaming_encoder", "decoder", "joint_decision" and "vocab.json" from the folder.
  // Everything is loaded before anything is replaced, so a failure keeps the previous set.
  void loadModels(const std::filesystem::path& modelDir);
  // Uses root + the repository folder of the chunk size, downloading it first unless every
  // required file is there. The default root is the model cache + "parakeet-eou-streaming".
  void loadModelsFromHuggingFace(const std::optional<std::filesystem::path>& root = std::nullopt,
                                 const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                 const DownloadUtils::ProgressHandler& progressHandler = {});

  // Queues the buffer and runs every full chunk; the text comes through the callbacks.
  std::string process(const AudioPCMBuffer& audioBuffer);
  // Queues `seconds` of silence. A negative or non-finite duration, or one over an hour, queues
  // nothing and logs a warning.
  void injectSilence(double seconds);
  // Writes {"mel_features": [...], "count": n}.
  void saveDebugFeatures(const std::filesystem::path& file);

  // The engine interface.
  std::string displayName() const override;
  void loadModels() override;
  void appendAudio(const AudioPCMBuffer& buffer) override;
  void processBufferedAudio() override;
  // Runs every full chunk, then the rest padded with zeros to one chunk, and returns the text.
  std::string finish() override;
  void reset() override;
  void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
  std::string getPartialTranscript() const override;

  // Chunks run since creation or the last reset.
  int64_t processedChunks() const { return processedChunks_.load(); }
  std::size_t bufferedSampleCount() const;
  // The current state tensors (absent before loading).
  EncoderStates encoderStates() const;

  static constexpr int64_t sampleRate = 16000;

 private:
  struct Models {
    std::shared_ptr<MLModel> streamingEncoder;
    std::shared_ptr<MLModel> decoder;
    std::shared_ptr<MLModel> joint;
    std::unique_ptr<RnntDecoder> rnntDecoder;
  };
  struct ChunkResult {
    std::vector<int64_t> tokens;
    bool eouDetected = false;
  };

  EncoderStates makeStates() const;
  void loadModelsLocked(const std::filesystem::path& modelDir);
  // Runs full chunks while enough audio is queued; the operation lock is held.
  void runChunkLoop();
  // One chunk through the encoder and decoder, then the token and end-of-utterance bookkeeping.
  void processChunk(std::span<const float> chunk);
  ChunkResult encodeAndDecode(std::span<const float> chunk);
  std::string transcriptLocked() const;

  const AppLogger logger_{"StreamingEOU"};
  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;
  const AudioConverter audioConverter_;
  std::atomic<int64_t> eouDebounceMs_;
  std::atomic<int64_t> processedChunks_{0};

  // Held across a whole load, reset, finish or chunk loop: each chunk needs the caches the last
  // one left. Guards the fields below up to the state lock.
  mutable std::mutex operationMutex_;
  Models models_;
  EncoderStates states_;
  AudioMelSpectrogram melProcessor_;
  std::vector<float> chunkScratch_;
  std::vector<float> debugFeatureBuffer_;
  std::optional<int64_t> eouFirstDetectedAt_;
  int64_t totalSamplesProcessed_ = 0;

  // Guards the queue, the tokens and what callers read between chunks; never held while a
  // model runs or a callback is called.
  mutable std::mutex stateMutex_;
  SampleQueue audioBuffer_;
  std::vector<int64_t> accumulatedTokenIds_;
  std::shared_ptr<Tokenizer> tokenizer_;
  TranscriptCallback eouCallback_;
  TranscriptCallback partialCallback_;
  bool eouDetected_ = false;
  MLModelConfiguration configuration_;
};

}  // namespace sonmark
