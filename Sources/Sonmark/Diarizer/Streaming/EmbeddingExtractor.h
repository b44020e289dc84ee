#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// One 256-value speaker embedding per frame mask of a 10-second chunk, from the embedding model
// ("waveform" [3, 160000], "mask" [3, F] -> "embedding", row 0 used). Holds no state between
// calls; each call has its own buffers.
class EmbeddingExtractor {
 public:
  static constexpr int64_t embeddingSize = 256;
  static constexpr int64_t waveformLength = 160000;

  explicit EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel);

  const std::shared_ptr<MLModel>& model() const { return wespeakerModel_; }

  // Audio shorter than 10 s is repeated to fill them, its mask frames likewise; masks whose sum
  // is below minActivityThreshold give 256 zeros without a model run. Masks longer than the first
  // are cut to its length. Throws memoryAllocationFailed, the prediction's error, or
  // processingFailed for an "embedding" output of fewer than 256 values.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

 private:
  std::shared_ptr<MLModel> wespeakerModel_;
  AppLogger logger_{"EmbeddingExtractor"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonmark
