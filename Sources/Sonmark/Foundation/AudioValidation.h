#pragma once

#include <span>
#include <string>
#include <vector>

namespace sonmark {

struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0.0f;
  std::vector<std::string> issues;
};

// Checks that a 16 kHz clip is long and loud enough and that an embedding is usable.
struct AudioValidation {
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  bool validateEmbedding(std::span<const float> embedding) const;
  static float calculateRMSEnergy(std::span<const float> samples);
};

}  // namespace sonmark
