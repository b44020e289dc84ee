/*
 * Judges clips by length and loudness, and embeddings by finiteness and vector length.
 */
#include "Sonmark/Foundation/AudioValidation.h"

#include <cmath>

namespace sonmark {

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum = sum + x * x;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
  AudioValidationResult result;
  // Assumes 16000 Hz: 8000 samples count as 0.5 s and are reported as too short.
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.push_back("No audio data");
  // Empty input has energy 0, so it collects all three issues.
  if (calculateRMSEnergy(samples) < 0.01f) {
    result.issues.push_back("Audio too quiet or silent");
    result.isValid = false;
  } else {
    result.isValid = result.issues.empty();
  }
  return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
  if (embedding.empty()) return false;
  float sum = 0.0f;
  for (float x : embedding) {
    // One NaN or infinity rejects the embedding before it can spoil the sum.
    if (!std::isfinite(x)) return false;
    sum = sum + x * x;
  }
  // The Euclidean norm must exceed 0.1, which rules out all-zero vectors.
  return std::sqrt(sum) > 0.1f;
}

}  // namespace sonmark
