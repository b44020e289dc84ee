#include "Sonmark/ASR/Parakeet/ParakeetChunkLayout.h"

#include <algorithm>
#include <cmath>

#include "Sonmark/ASR/ASRTypes.h"

namespace sonmark {

namespace {

constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
// The fixed model input less one mel hop.
constexpr int64_t kUsableSamples = ASRConstants::maxModelSamples - ASRConstants::melHopSize;

}  // namespace

int64_t ParakeetChunkLayout::contentSamples() const {
  return std::max(kUsableSamples - melContextSamples, kFrame) / kFrame * kFrame;
}

int64_t ParakeetChunkLayout::overlapSamples() const {
  const double requested = overlapSeconds * static_cast<double>(sampleRate);
  // Int(x) of a non-finite or out-of-range product would trap; such a layout gets no overlap
  // unless the product is a huge positive number, which the half-chunk cap bounds anyway.
  int64_t overlap = 0;
  if (std::isfinite(requested) && requested > 0) {
    overlap = requested >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(requested);
  } else if (requested == INFINITY) {
    overlap = INT64_MAX;
  }
  overlap = std::min(overlap, contentSamples() / 2);
  return overlap / kFrame * kFrame;
}

int64_t ParakeetChunkLayout::strideSamples() const {
  return std::max(contentSamples() - overlapSamples(), kFrame) / kFrame * kFrame;
}

std::vector<TokenRecord> ParakeetChunkInference::makeTokenWindow(const DecoderLists& lists) {
  const std::size_t n = lists.tokens.size();
  if (lists.timestamps.size() != n || lists.confidences.size() != n) {
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  }
  const bool haveDurations = lists.durations.size() == n;
  std::vector<TokenRecord> window;
  window.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    window.push_back({lists.tokens[i], lists.timestamps[i], lists.confidences[i], haveDurations ? lists.durations[i] : 0});
  }
  return window;
}

}  // namespace sonmark
