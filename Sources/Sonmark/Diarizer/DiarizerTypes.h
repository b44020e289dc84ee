#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {

// One diarized stretch of speech of one speaker, with the embedding that backs it.
struct TimedSpeakerSegment {
  // Every construction draws a new id; segments have no equality of their own.
  UUID id = UUID::random();
  std::string speakerId;
  // The model's output, not normalised.
  std::vector<float> embedding;
  float startTimeSeconds = 0;
  float endTimeSeconds = 0;  // exclusive
  // Heuristic, not bounded to [0, 1].
  float qualityScore = 0;

  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

// Stage times of one diarization run, in seconds.
struct PipelineTimings {
  double modelCompilationSeconds = 0;
  double audioLoadingSeconds = 0;
  double segmentationSeconds = 0;
  double embeddingExtractionSeconds = 0;
  double speakerClusteringSeconds = 0;
  double postProcessingSeconds = 0;
  double totalInferenceSeconds = 0;
  double totalProcessingSeconds = 0;

  PipelineTimings() = default;
  // Computes both totals from the six stages.
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  // Each stage's share of totalProcessingSeconds in percent, keyed by its label ("Model Compilation",
  // "Audio Loading", "Segmentation", "Embedding Extraction", "Speaker Clustering", "Post Processing");
  // empty unless the total is positive.
  std::map<std::string, double> stagePercentages() const;
  // The label of the longest stage; ties go to the earlier stage, NaN never wins.
  std::string bottleneckStage() const;

  // One object with all eight fields as numbers.
  nlohmann::ordered_json toJson() const;
  // All eight keys are required and taken as stored (totals are not recomputed); throws
  // nlohmann::json's error for a missing key or a value that is not a number.
  static PipelineTimings fromJson(const nlohmann::json& json);

  bool operator==(const PipelineTimings&) const = default;
};

// The segments of one diarization run.
struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  // Speaker id -> the speaker's current normalised embedding.
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<PipelineTimings> timings;
};

// Where a caller keeps the two streaming-diarizer models.
struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

// The error of the streaming diarizer, its model loader and the aligned buffer pool.
// what() is the case's description.
class DiarizerError : public Error {
 public:
  enum class Case {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  static DiarizerError processingFailed(std::string message);
  static DiarizerError notInitialized() { return DiarizerError(Case::notInitialized, {}); }
  static DiarizerError modelDownloadFailed() { return DiarizerError(Case::modelDownloadFailed, {}); }
  static DiarizerError modelCompilationFailed() { return DiarizerError(Case::modelCompilationFailed, {}); }
  static DiarizerError embeddingExtractionFailed() { return DiarizerError(Case::embeddingExtractionFailed, {}); }
  static DiarizerError invalidAudioData() { return DiarizerError(Case::invalidAudioData, {}); }
  static DiarizerError memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed, {}); }
  static DiarizerError invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds, {}); }

  Case errorCase() const { return case_; }
  // The message of processingFailed; empty for the other cases.
  const std::string& message() const { return message_; }

 private:
  DiarizerError(Case errorCase, std::string message);

  Case case_;
  std::string message_;
};

}  // namespace sonmark
