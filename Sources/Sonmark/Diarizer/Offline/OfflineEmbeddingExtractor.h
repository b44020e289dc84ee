#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonmark/Diarizer/Offline/OfflineSegmentation.h"
#include "Sonmark/Diarizer/Offline/PLDATransform.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/StreamingAudioSampleSource.h"
#include "Sonmark/Platform/AsyncStream.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// One speaker embedding of one local speaker of one segmentation window.
struct TimedEmbedding {
  int64_t chunkIndex = 0;
  // Local speaker (column of the window's weights).
  int64_t speakerIndex = 0;
  // First and last (inclusive) frame whose mask weight exceeds 0.001; 0 and 0 when none does.
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  // The mask, one weight per segmentation frame.
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  // As the embedding model produced it; non-finite values are kept.
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

// Turns windows of audio and per-speaker frame weights into speaker embeddings with the FBANK
// and embedding models, and those into PLDA features. Input and output names and shapes come
// from the models' descriptions. Copies share the models and the buffer pool; one extraction at
// a time per extractor.
class OfflineEmbeddingExtractor {
 public:
  // Throws processingFailed (after logging it) when a model lacks a feature the pipeline needs.
  OfflineEmbeddingExtractor(std::shared_ptr<MLModel> fbankModel, std::shared_ptr<MLModel> embeddingModel,
                            PLDATransform pldaTransform, OfflineDiarizerConfig config);

  // Extraction

  // Consumes the segmentation chunks as they arrive, reading each window's audio from the source.
  // The stream's error, cancellation (CancellationError) and every stage error end the call;
  // nothing partial is returned.
  std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                AsyncStream<SegmentationChunk> segmentationStream,
                                                std::stop_token token = {}) const;
  // The same over a recording in memory and a finished segmentation.
  std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                                                std::stop_token token = {}) const;

  // Model operations

  // One FBANK prediction per input, in order; "fbank_features" of each.
  std::vector<std::shared_ptr<MLMultiArray>> runFbankBatch(
      const std::vector<std::shared_ptr<MLMultiArray>>& audioArrays) const;
  std::shared_ptr<MLMultiArray> runFbankModel(const std::shared_ptr<MLMultiArray>& audioArray) const;
  // A fresh zeroed FBANK input holding the first min(length, audioSampleCount) samples.
  std::shared_ptr<MLMultiArray> prepareFbankInput(const float* chunkPointer, int64_t length) const;
  // A fresh zeroed "weights" input holding the first weightFrameCount weights.
  std::shared_ptr<MLMultiArray> prepareWeightsInput(std::span<const float> weights) const;
  // The "embedding" output's elements in order, converted to float.
  std::vector<float> runEmbeddingModel(const std::shared_ptr<MLMultiArray>& fbankFeatures,
                                       const std::shared_ptr<MLMultiArray>& weightsArray) const;
  // One FBANK and one embedding prediction on silence.
  void performEmbeddingWarmup() const;

  // Binding

  // The last declared dimension if at least 1, else the one before it if at least 1, else the
  // fallback (also without a constraint or a declared shape).
  static int64_t resolveElementCount(const MLMultiArrayConstraint* constraint, int64_t fallback);
  // Dimensions of the first enumerated shape, else of the declared shape, else the number of size
  // ranges.
  static int64_t dimensionHint(const MLMultiArrayConstraint& constraint);
  // Values below 1 replaced from the fallback (its last value past its end, 1 without one).
  static std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& values, const std::vector<int64_t>& fallback);
  // The first enumerated shape, else the declared shape, else the size ranges' lower bounds,
  // else the fallback; sanitised.
  static std::vector<int64_t> sanitizedShape(const MLMultiArrayConstraint& constraint,
                                             const std::vector<int64_t>& fallback);
  // "[Profiling] " + message to standard error in one write.
  static void emitProfileLog(const std::string& message);

  const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
  const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
  int64_t audioSampleCount() const { return audioSampleCount_; }
  int64_t weightFrameCount() const { return weightFrameCount_; }
  int64_t modelBatchLimit() const { return modelBatchLimit_; }
  const PLDATransform& pldaTransform() const { return pldaTransform_; }
  ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

  static constexpr const char* fbankInputName = "audio";
  static constexpr const char* fbankOutputName = "fbank_features";
  static constexpr const char* fbankFeatureName = "fbank_features";
  static constexpr const char* weightInputName = "weights";
  static constexpr const char* embeddingOutputName = "embedding";

 private:
  class Run;

  std::shared_ptr<MLModel> fbankModel_;
  std::shared_ptr<MLModel> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineEmbedding"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::vector<int64_t> fbankInputShape_;
  std::vector<int64_t> weightInputShape_;
  int64_t audioSampleCount_ = 1;
  int64_t weightFrameCount_ = 1;
  int64_t modelBatchLimit_ = 1;
};

}  // namespace sonmark
