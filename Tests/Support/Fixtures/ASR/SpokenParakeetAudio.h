#pragma once

#include <cstdint>
#include <vector>

#include "Support/Fixtures/ASR/ParakeetFixtures.h"

namespace sonmark::testing {

// Speakable Parakeet audio for frames [firstFrame, firstFrame + frames) of a recording: a token
// every 7 frames, as a speaker might produce them.
inline std::vector<float> spokenBlock(int64_t firstFrame, int64_t frames) {
  std::vector<float> samples(static_cast<std::size_t>(frames * parakeet::kSamplesPerFrame), 0.0f);
  for (int64_t f = 0; f < frames; ++f) {
    const int64_t global = firstFrame + f;
    if (global % 7 != 3) continue;
    const int64_t n = global / 7;
    parakeet::writeFrame(samples, f, {(n % 2 == 0) ? 101 + n % 26 : 1 + n % 26, 1, 0.8f});
  }
  return samples;
}

}  // namespace sonmark::testing
