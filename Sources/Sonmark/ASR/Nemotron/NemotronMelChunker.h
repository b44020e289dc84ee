#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Sonmark/ASR/Nemotron/NemotronStreamingConfig.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

// One cache-aware chunk of a whole recording's mel spectrogram.
struct NemotronCacheAwareMelChunk {
  // [1, melFeatures, targetMelFrames] float32: the chunk's frames, then zeros.
  std::shared_ptr<MLMultiArray> processedSignal;
  int64_t validMelFrames = 0;
  int64_t targetMelFrames = 0;
  bool isFirstChunk = false;
  bool isLastChunk = false;
};

// Cuts a recording's mel spectrogram into the overlapping, fixed-width chunks a cache-aware
// streaming encoder expects: the first `initTotalMelFrames` wide, later ones
// `stepTotalMelFrames` wide, starting one shift after the previous one.
namespace NemotronCacheAwareMelChunker {

// `mel` is [1, bins, frames]. Valid frames beyond the array's frames are clamped to them; a
// source with fewer than `melFeatures` bins fails with ASRError.processingFailed.
std::vector<NemotronCacheAwareMelChunk> makeChunks(const MLMultiArray& mel, int64_t validFrames,
                                                   const NemotronStreamingConfig& config);

// Frames [startFrame, endFrame) into a new zeroed [1, melFeatures, targetWidth] array.
std::shared_ptr<MLMultiArray> sliceMel(const MLMultiArray& mel, int64_t startFrame, int64_t endFrame,
                                       int64_t targetWidth, int64_t melFeatures);

}  // namespace NemotronCacheAwareMelChunker

}  // namespace sonmark
