#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/StreamingAudioSampleSource.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/Signpost.h"

namespace sonmark {

// One decoded segmentation window.
struct SegmentationChunk {
  int64_t chunkIndex = 0;
  // Window start: start sample ÷ sample rate.
  double chunkOffsetSeconds = 0;
  // Window duration ÷ frames per window.
  double frameDuration = 0;
  // [frame][class]: log-probability of every class the model returned.
  std::vector<std::vector<float>> logProbs;
  // [frame][local speaker]: activity of local speakers 0, 1, 2, each in [0, 1].
  std::vector<std::vector<float>> speakerWeights;
};

// Every decoded window of a recording, in window order.
struct SegmentationOutput {
  std::vector<std::vector<std::vector<float>>> logProbs;        // [chunk][frame][class]
  std::vector<std::vector<std::vector<float>>> speakerWeights;  // [chunk][frame][speaker]
  int64_t numChunks = 0;
  int64_t numFrames = 0;    // frames per chunk
  int64_t numSpeakers = 0;  // local speakers per chunk
  std::vector<double> chunkOffsets;
  double frameDuration = 0;
};

// The chunk handler's answer: keep delivering chunks or deliver no more.
enum class SegmentationChunkContinuation { proceed, stop };

// Cuts a recording into overlapping windows, runs the segmentation model on batches of up to 32
// windows and decodes each window's powerset class scores into per-frame log-probabilities and
// the activity of three local speakers. Two runs of one processor must not overlap: they share
// the pooled model inputs.
class OfflineSegmentationProcessor {
 public:
  // Called once per decoded window, in window order, on the processing thread.
  using ChunkHandler = std::function<SegmentationChunkContinuation(SegmentationChunk)>;

  static constexpr int64_t maxBatchSize = 32;
  static constexpr int64_t numLocalSpeakers = 3;
  static constexpr int64_t powersetSize = 8;

  OfflineSegmentationProcessor();

  // `config` is validated by the caller. Throws noSpeechDetected for an empty source,
  // processingFailed for an unusable model output, CancellationError when the token stops, and
  // the errors of the source, the pool and the model unchanged.
  SegmentationOutput process(const StreamingAudioSampleSource& audioSource, const MLModel& segmentationModel,
                             const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                             std::stop_token token = {}) const;

  // Class index -> local speakers active in it.
  const std::vector<std::vector<int64_t>>& powerset() const { return powerset_; }
  // The pool of model inputs, kept across runs.
  ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

 private:
  void performWarmup(const MLModel& model, int64_t samplesPerWindow) const;

  AppLogger logger_{"OfflineSegmentation"};
  Signposter signposter_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::vector<std::vector<int64_t>> powerset_;
};

}  // namespace sonmark
