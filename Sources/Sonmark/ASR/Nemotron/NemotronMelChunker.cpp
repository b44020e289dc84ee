/*
 * Steps through a recording's mel frames and copies each chunk into its own zero-padded array. The
 * width sets how many frames a chunk covers and the shift how far the next start moves, so
 * neighbours overlap where the width is larger.
 */
#include "Sonmark/ASR/Nemotron/NemotronMelChunker.h"

#include <algorithm>

#include "Sonmark/ASR/Nemotron/NemotronArrayUtilities.h"

namespace sonmark::NemotronCacheAwareMelChunker {

std::vector<NemotronCacheAwareMelChunk> makeChunks(const MLMultiArray& mel, int64_t validFrames,
                                                   const NemotronStreamingConfig& config) {
  requireMelBins(mel, config.melFeatures, "Mel spectrogram");
  validFrames = std::min(validFrames, melFrameCount(mel));
  std::vector<NemotronCacheAwareMelChunk> chunks;
  if (validFrames <= 0) return chunks;

  const auto& shifts = config.streamingShiftSizes;
  // A single listed shift covers only the first step; later ones then use shiftMelFrames.
  const int64_t firstShift = shifts.empty() ? config.shiftMelFrames : shifts[0];
  const int64_t laterShift = shifts.size() >= 2 ? shifts[1] : config.shiftMelFrames;
  int64_t start = 0;
  int64_t width = config.initTotalMelFrames;
  for (std::size_t index = 0;; ++index) {
    // With 20 valid frames, widths 10 then 12 and shifts of 8, the chunks cover 0-10, 8-20 and
    // 16-20, the last holding 4 valid frames. Shifts must be positive for the loop to end.
    const int64_t end = std::min(validFrames, start + width);
    const int64_t nextStart = start + (index == 0 ? firstShift : laterShift);
    chunks.push_back({sliceMel(mel, start, end, width, config.melFeatures), std::max<int64_t>(0, end - start), width,
                      index == 0, nextStart >= validFrames});
    if (nextStart >= validFrames) return chunks;
    start = nextStart;
    width = config.stepTotalMelFrames;
  }
}

std::shared_ptr<MLMultiArray> sliceMel(const MLMultiArray& mel, int64_t startFrame, int64_t endFrame,
                                       int64_t targetWidth, int64_t melFeatures) {
  auto slice = MLMultiArray::make({1, melFeatures, targetWidth}, MLMultiArrayDataType::float32);
  const int64_t count = std::min(endFrame - startFrame, targetWidth);
  // An empty or reversed range leaves the slice all zeros.
  if (count >= 1) copyMelFrames(mel, startFrame, *slice, 0, count, melFeatures);
  return slice;
}

}  // namespace sonmark::NemotronCacheAwareMelChunker
