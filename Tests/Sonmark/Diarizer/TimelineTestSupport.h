#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "Sonmark/Diarizer/DiarizerTimelineTypes.h"

namespace sonmark::testing {

// (slot, start, end) of each segment, in order.
using Frames = std::vector<std::tuple<int64_t, int64_t, int64_t>>;

inline Frames framesOf(const std::vector<DiarizerSegment>& segments) {
  Frames frames;
  for (const auto& s : segments) frames.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
  return frames;
}

// One-slot timeline settings with the given hysteresis frames.
inline DiarizerTimelineConfig oneSlot(int64_t minFramesOn = 0, int64_t minFramesOff = 0, int64_t onsetPad = 0,
                                      int64_t offsetPad = 0) {
  DiarizerTimelineConfig config;
  config.minFramesOn = minFramesOn;
  config.minFramesOff = minFramesOff;
  config.onsetPadFrames = onsetPad;
  config.offsetPadFrames = offsetPad;
  return config;
}

}  // namespace sonmark::testing
