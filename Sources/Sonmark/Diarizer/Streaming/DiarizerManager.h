#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Diarizer/Streaming/DiarizerConfig.h"
#include "Sonmark/Diarizer/Streaming/DiarizerModels.h"
#include "Sonmark/Diarizer/Streaming/EmbeddingExtractor.h"
#include "Sonmark/Diarizer/Streaming/SegmentationProcessor.h"
#include "Sonmark/Diarizer/Streaming/Speaker.h"
#include "Sonmark/Diarizer/Streaming/SpeakerManager.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioValidation.h"

namespace sonmark {

// The classic streaming diarizer: 16 kHz mono audio in chunks (10 s by default), up to three
// local speakers per chunk from the segmentation model, one embedding per local speaker from the
// frames where it talks alone, and the speaker database turning them into ids "1", "2", … that
// persist across chunks and calls. Calls run on the caller's thread; initialize() and cleanup()
// must not overlap a diarization.
class DiarizerManager {
 public:
  // Segmentation frame grid of a chunk.
  static constexpr double frameStep = 0.016875;
  static constexpr double frameDuration = 0.0619375;
  static constexpr int64_t modelChunkSize = 160000;

  explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());
  DiarizerManager(const DiarizerManager&) = delete;
  DiarizerManager& operator=(const DiarizerManager&) = delete;

  const DiarizerConfig& config() const { return config_; }
  bool isAvailable() const { return models_.has_value(); }
  std::shared_ptr<MLModel> segmentationModel() const;
  SpeakerManager& speakerManager() { return speakerManager_; }
  const SpeakerManager& speakerManager() const { return speakerManager_; }
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor() const { return embeddingExtractor_; }
  void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
    embeddingExtractor_ = std::move(extractor);
  }

  void initialize(DiarizerModels models);
  // Drops the models; the extractor and the speaker database stay.
  void cleanup();

  bool validateEmbedding(std::span<const float> embedding) const;
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // Adds speakers the matching can find; ids already present are left as they are.
  void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers);

  // The embedding of a whole utterance (one all-ones mask), not normalised.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);
  // Segments of all chunks, in chunk order and by start within a chunk, on the caller's time axis
  // (atTime added). Throws notInitialized without models, processingFailed for settings that give
  // no chunk step, and the errors of the models.
  DiarizationResult performCompleteDiarization(std::span<const float> audio, int64_t sampleRate = 16000,
                                               double atTime = 0);

 private:
  struct ChunkTimings {
    double segmentationTime = 0;
    double embeddingTime = 0;
    double clusteringTime = 0;
  };
  struct SlidingWindow {
    double start = 0;
    double duration = frameDuration;
    double step = frameStep;
    double time(int64_t frame) const { return start + step * static_cast<double>(frame); }
  };

  std::vector<TimedSpeakerSegment> processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                                   const DiarizerModels& models,
                                                                   int64_t chunkSize, std::vector<float>& chunkBuffer,
                                                                   ChunkTimings& timings);
  static std::vector<float> calculateSpeakerActivities(const BinarizedSegments& segments);
  std::vector<TimedSpeakerSegment> createTimedSegments(const BinarizedSegments& binarizedSegments,
                                                       const SlidingWindow& window,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       const std::vector<std::string>& speakerIds,
                                                       const std::vector<float>& speakerActivities) const;

  AppLogger logger_{"Diarizer"};
  const DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
  AudioValidation audioValidation_;
  ANEMemoryOptimizer memoryOptimizer_;
  SpeakerManager speakerManager_;
};

}  // namespace sonmark
