#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// [batch][frame][speaker]: 1.0 where a local speaker talks, else 0.0.
using BinarizedSegments = std::vector<std::vector<std::vector<float>>>;

// Runs the powerset segmentation model over one chunk and decodes its per-frame classes into
// activity of three local speakers. Holds no state between calls.
class SegmentationProcessor {
 public:
  static constexpr int64_t numSpeakers = 3;
  static constexpr int64_t numClasses = 7;

  // Powerset class -> its local speakers: none, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}.
  static const std::vector<std::vector<int>>& powersetSpeakers();

  struct Result {
    BinarizedSegments segments;
    std::shared_ptr<MLFeatureProvider> featureProvider;
  };

  // The chunk's first chunkSize samples, zero-padded, as "audio" [1, 1, chunkSize]; the
  // "segments" [1, F, ≤7] output decoded by arg-max (ties to the lower class). Throws the
  // prediction's error, memoryAllocationFailed, or processingFailed for a missing or misshaped
  // output.
  Result getSegments(std::span<const float> audioChunk, const MLModel& segmentationModel, int64_t chunkSize);

  // Arg-max decoding of [batch][frame][class] scores.
  static BinarizedSegments powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores);

 private:
  AppLogger logger_{"Segmentation"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonmark
