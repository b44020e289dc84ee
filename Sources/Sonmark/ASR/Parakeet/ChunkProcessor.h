#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Parakeet/ParakeetChunkInference.h"
#include "Sonmark/ASR/Parakeet/ParakeetChunkLayout.h"
#include "Sonmark/ASR/WindowToken.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/StreamingAudioSampleSource.h"

namespace sonmark {

class AsrManager;
struct PreparedParakeetPreprocessorHandle;
struct PreparedParakeetEncoderHandle;
struct TdtDecoderState;

// Transcribes audio of any length in overlapping chunks of one model window each and merges
// their tokens. Serial, or pipelined (the preprocessor and encoder of the next chunks running
// on other threads while the current chunk decodes) when the recogniser has a separate
// encoder stage and the environment or the machine's memory allows it.
class ChunkProcessor {
 public:
  using ProgressHandler = std::function<void(double)>;
  enum class Mode { serial, pipelined };

  struct MemoryFigures {
    std::uint64_t physicalMemory = 0;
    std::optional<std::uint64_t> availableMemory;
  };
  using MemorySource = std::function<MemoryFigures()>;

  ChunkProcessor(std::shared_ptr<const StreamingAudioSampleSource> sampleSource, int64_t totalSamples,
                 AppLogger logger, ParakeetChunkLayout layout);

  const std::shared_ptr<const StreamingAudioSampleSource>& sampleSource() const { return sampleSource_; }
  int64_t totalSamples() const { return totalSamples_; }
  const AppLogger& logger() const { return logger_; }
  const ParakeetChunkLayout& layout() const { return layout_; }

  // Blocks until the whole audio is transcribed. The progress handler gets chunkEnd /
  // totalSamples after every chunk but the last. Throws the errors of the sample source, the
  // models and the decoder, ASRError, or CancellationError once `token` is stopped; nothing
  // of the call stays stored in the manager afterwards.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler = {}, std::stop_token token = {}) const;

  // The mode `process` picks for this manager: "SONMARK_FRONTEND_PIPELINE_MODE" ("pipeline"
  // or "serial", any letter case), else pipelined with ≥ 24 GiB physical and ≥ 8 GiB free
  // memory; always serial without a separate encoder stage.
  Mode chooseMode(const AsrManager& manager) const;
  static Mode chooseMode(bool hasEncoderStage, const std::optional<std::string>& environmentValue,
                         const MemoryFigures& memory);
  static MemoryFigures systemMemory();
  // Replaces the memory figures the automatic rule reads (the system's by default).
  void setMemorySource(MemorySource source) { memorySource_ = std::move(source); }

  // Own samples per chunk, and the step between chunk starts.
  int64_t chunkSpan() const;
  int64_t strideSamples() const;

 private:
  std::optional<ParakeetChunkWork> makeChunkWork(int64_t chunkStart, int64_t chunkIndex) const;
  std::vector<float> readSamples(int64_t offset, int64_t count) const;
  std::vector<TokenWindow> processChunksSerial(AsrManager& manager, const ProgressHandler& progressHandler,
                                               std::stop_token token) const;
  std::vector<TokenWindow> processChunksPipelined(AsrManager& manager, const ProgressHandler& progressHandler,
                                                  std::stop_token token) const;
  static TokenWindow decode(AsrManager& manager, const ParakeetChunkWork& work,
                            const PreparedParakeetEncoderHandle& encoder, TdtDecoderState& state,
                            std::stop_token token);
  void reportProgress(const ParakeetChunkWork& work, const ProgressHandler& progressHandler) const;

  std::shared_ptr<const StreamingAudioSampleSource> sampleSource_;
  int64_t totalSamples_;
  AppLogger logger_;
  ParakeetChunkLayout layout_;
  MemorySource memorySource_;
};

}  // namespace sonmark
