#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonmark {

// Everything one offline diarization run is configured with: six groups of plain values, plus a
// flat view of their fields. Checked once with validate() before a run.
struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    int64_t sampleRate = 16000;
    // Segments shorter than this are dropped.
    double minDurationOn = 0.0;
    // Gaps up to this between segments of one speaker are bridged.
    double minDurationOff = 0.0;
    // Hop between window starts, as a fraction of the window.
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;

    static Segmentation community() { return {}; }
  };

  struct Embedding {
    // At most 32, so that one batch fits one PLDA call.
    int64_t batchSize = 32;
    // Leave frames where several speakers overlap out of the speaker masks.
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;

    static Embedding community() { return {}; }
  };

  struct Clustering {
    // A cosine similarity.
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<int64_t> minSpeakers;
    std::optional<int64_t> maxSpeakers;
    // Overrides both bounds.
    std::optional<int64_t> numSpeakers;

    static Clustering community() { return {}; }
  };

  struct VBx {
    int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;

    static VBx community() { return {}; }
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    // Cut overlapping segments so that no two overlap.
    bool exclusiveSegments = true;

    static PostProcessing community() { return {}; }
  };

  struct Export {
    // When present, each run writes its embeddings as JSON to this file.
    std::optional<std::string> embeddingsPath;

    static Export none() { return {}; }
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export exportOptions;

  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                        PostProcessing postProcessing, Export exportOptions);
  // The flat form; the three speaker counts stay absent.
  OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration, int64_t sampleRate,
                        double segmentationStepRatio, int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                        double minSegmentDuration, double minGapDuration, bool exclusiveSegments,
                        float speechOnsetThreshold, float speechOffsetThreshold, double segmentationMinDurationOn,
                        double segmentationMinDurationOff, int64_t maxVBxIterations, double convergenceTolerance,
                        std::optional<std::string> embeddingExportPath);

  // Every group's preset.
  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Flat view: each reads and writes one group field.
  double clusteringThreshold() const { return clustering.threshold; }
  void setClusteringThreshold(double value) { clustering.threshold = value; }
  double Fa() const { return clustering.warmStartFa; }
  void setFa(double value) { clustering.warmStartFa = value; }
  double Fb() const { return clustering.warmStartFb; }
  void setFb(double value) { clustering.warmStartFb = value; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  void setWindowDuration(double value) { segmentation.windowDurationSeconds = value; }
  int64_t sampleRate() const { return segmentation.sampleRate; }
  void setSampleRate(int64_t value) { segmentation.sampleRate = value; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  void setSegmentationStepRatio(double value) { segmentation.stepRatio = value; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  void setSegmentationMinDurationOn(double value) { segmentation.minDurationOn = value; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  void setSegmentationMinDurationOff(double value) { segmentation.minDurationOff = value; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  void setSpeechOnsetThreshold(float value) { segmentation.speechOnsetThreshold = value; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  void setSpeechOffsetThreshold(float value) { segmentation.speechOffsetThreshold = value; }
  int64_t embeddingBatchSize() const { return embedding.batchSize; }
  void setEmbeddingBatchSize(int64_t value) { embedding.batchSize = value; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  void setEmbeddingExcludeOverlap(bool value) { embedding.excludeOverlap = value; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  void setMinSegmentDuration(double value) { embedding.minSegmentDurationSeconds = value; }
  int64_t maxVBxIterations() const { return vbx.maxIterations; }
  void setMaxVBxIterations(int64_t value) { vbx.maxIterations = value; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  void setConvergenceTolerance(double value) { vbx.convergenceTolerance = value; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  void setMinGapDuration(double value) { postProcessing.minGapDurationSeconds = value; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  void setExclusiveSegments(bool value) { postProcessing.exclusiveSegments = value; }
  const std::optional<std::string>& embeddingExportPath() const { return exportOptions.embeddingsPath; }
  void setEmbeddingExportPath(std::optional<std::string> value) { exportOptions.embeddingsPath = std::move(value); }

  // windowDurationSeconds × sampleRate, truncated toward zero (160000 by default). validate()
  // guarantees it is representable.
  int64_t samplesPerWindow() const;
  // max(1, stepRatio × samplesPerWindow truncated) (32000 by default).
  int64_t samplesPerStep() const;

  // Copies with other speaker counts.
  OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
  OfflineDiarizerConfig withSpeakers(int64_t exactly) const;

  // Throws the OfflineDiarizationError of the first failing check; NaN fails every check.
  void validate() const;
};

}  // namespace sonmark
