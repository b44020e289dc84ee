#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark {

// Mono 16-bit PCM WAV bytes, peak-normalised.
struct AudioWAV {
  // Throws std::invalid_argument for a sample rate that is negative, not a number or whose
  // byte rate does not fit 32 bits, and for more samples than a WAV file can hold.
  static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate);
};

// In-place clean-up filters for synthesised speech.
struct AudioPostProcessor {
  static void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
  static void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
  static void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
  static void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate,
                                     float deEssAmount, bool smoothing);
};

}  // namespace sonmark
