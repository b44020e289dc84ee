// Live speech start and end events, with all stream state in the caller's value.
#include <algorithm>
#include <cmath>

#include "Sonmark/VAD/VadManager.h"

namespace sonmark {

// Leaves `state` untouched and returns the updated copy in the result, which the caller has to
// pass with the next chunk.
VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  const VadResult result = processChunk(chunk, state.modelState);
  const auto chunkLength = static_cast<int64_t>(chunk.size());
  // Counts the samples the caller passed, not the 4096 the model judged after padding or cutting.
  const int64_t processed = state.processedSamples + chunkLength;

  float onset = config_.defaultThreshold;
  float offset = std::max(onset - config.negativeThresholdOffset, 0.01f);
  if (config.negativeThreshold) {
    offset = *config.negativeThreshold;
    onset = std::min(offset + config.negativeThresholdOffset, 1.0f);
  }
  const double rate = static_cast<double>(sampleRate);
  const int64_t pad = std::max<int64_t>(0, vadSampleCount(config.speechPadding, rate));
  const int64_t minSilence = std::max<int64_t>(0, vadSampleCount(config.minSilenceDuration, rate));

  VadStreamResult out{state, std::nullopt, result.probability};
  VadStreamState& next = out.state;
  next.modelState = result.outputState;
  next.processedSamples = processed;
  std::optional<VadStreamEvent> event;
  const float q = result.probability;
  // A probability from `offset` up to `onset` enters neither branch, so a pending silence keeps
  // its start.
  if (q >= onset) {
    next.tempEndSample.reset();
    if (!state.triggered) {
      next.triggered = true;
      event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<int64_t>(0, state.processedSamples - pad)};
    }
  } else if (q < offset && state.triggered) {
    // A new silence is dated from the end of its first chunk, and the event subtracts one chunk
    // length to compensate. With 4096-sample chunks and padding 1600, silence from 40960 is stored
    // as 45056 and reported at 45056 + 1600 - 4096 = 42560.
    const int64_t silenceStart = state.tempEndSample.value_or(processed);
    next.tempEndSample = silenceStart;
    if (processed - silenceStart >= minSilence) {
      event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<int64_t>(0, silenceStart + pad - chunkLength)};
      next.triggered = false;
      next.tempEndSample.reset();
    }
  }
  if (event && returnSeconds) {
    const double scale = std::pow(10.0, timeResolution);
    // Only the time is rounded, sampleIndex stays exact: 42560 is 2.66 s and becomes 2.7 with one
    // decimal.
    event->time = std::round(static_cast<double>(event->sampleIndex) / rate * scale) / scale;
  }
  out.event = event;
  return out;
}

}  // namespace sonmark
