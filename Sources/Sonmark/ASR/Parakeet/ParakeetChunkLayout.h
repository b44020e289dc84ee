#pragma once

#include <cstdint>
#include <vector>

#include "Sonmark/ASR/WindowToken.h"

namespace sonmark {

// Geometry of long-audio chunks, all derived values whole multiples of one encoder frame
// (1280 samples).
struct ParakeetChunkLayout {
  int64_t sampleRate = 16000;
  double overlapSeconds = 2.0;
  int64_t melContextSamples = 1280;

  ParakeetChunkLayout() = default;
  ParakeetChunkLayout(int64_t sampleRate, double overlapSeconds, int64_t melContextSamples)
      : sampleRate(sampleRate), overlapSeconds(overlapSeconds), melContextSamples(melContextSamples) {}

  // New samples per chunk: floor(max(239840 − context, 1280) / 1280) × 1280.
  int64_t contentSamples() const;
  // Overlap between neighbouring chunks, at most half the content. A requested overlap that
  // is not finite or not positive counts as none.
  int64_t overlapSamples() const;
  // Step from one chunk start to the next, at least 1280.
  int64_t strideSamples() const;
};

namespace ParakeetChunkInference {

struct DecoderLists {
  std::vector<int64_t> tokens;
  std::vector<int64_t> timestamps;
  std::vector<float> confidences;
  std::vector<int64_t> durations;
};

// Zips the decoder's parallel lists; missing or miscounted durations become zeros. Throws
// ASRError.processingFailed when timestamps or confidences do not match the tokens.
std::vector<TokenRecord> makeTokenWindow(const DecoderLists& lists);

}  // namespace ParakeetChunkInference

}  // namespace sonmark
