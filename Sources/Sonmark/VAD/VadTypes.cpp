/*
 * Checks voice-activity settings as they are constructed and converts times in seconds to whole
 * sample counts. The settings constructor stores its arguments first and then tests them one after
 * another, so the first value out of range throws and no object results. Segments hold only
 * seconds; their sample positions are worked out on request through vadSampleCount, which
 * saturates instead of overflowing.
 */
#include "Sonmark/VAD/VadTypes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Sonmark/Platform/Json.h"

namespace sonmark {

VadState VadState::initial() {
  return VadState{std::vector<float>(stateWidth, 0.0f), std::vector<float>(stateWidth, 0.0f),
                  std::vector<float>(contextLength, 0.0f)};
}

// The base is initialised first and its lambda reads message by reference, so the text must be
// built before message is moved into message_.
VadError::VadError(Case errorCase, std::string message)
    : Error([&] {
        switch (errorCase) {
          case Case::modelProcessingFailed: return "Model processing failed: " + message;
          case Case::notInitialized: return std::string("VAD system not initialized");
          case Case::modelLoadingFailed: return std::string("Failed to load VAD model");
        }
        return std::string("VAD error");
      }()),
      case_(errorCase),
      message_(std::move(message)) {}

VadError VadError::modelProcessingFailed(std::string message) {
  return VadError(Case::modelProcessingFailed, std::move(message));
}

int64_t vadSampleCount(double seconds, double sampleRate) {
  // A double holds 2^60 exactly, so the cast below is always in range, and up to seven counts at
  // the limit still add up to less than 2^63.
  constexpr double limit = 1152921504606846976.0;  // 2^60
  const double samples = std::trunc(seconds * sampleRate);
  // NaN has to leave here: clamp would pass it through, and converting it to an integer is
  // undefined. Otherwise 0.09999 s at 16000 gives 1599.84 and so 1599.
  if (std::isnan(samples)) return 0;
  return static_cast<int64_t>(std::clamp(samples, -limit, limit));
}

namespace {

constexpr double kSampleRate = 16000;

[[noreturn]] void reject(const char* field, const std::string& rule, double value) {
  throw std::invalid_argument(std::string("Invalid VadSegmentationConfig: ") + field + " must be " + rule +
                              ", got " + json::decimalText(value));
}

// A finite duration whose sample count fits int64.
bool fitsSamples(double seconds) { return std::isfinite(seconds) && std::abs(seconds * kSampleRate) < 9.2e18; }

void checkDuration(const char* field, double seconds) {
  // Written as a negation so that NaN, for which every comparison is false, is rejected too.
  // Infinity passes this test and is stopped by the next one.
  if (!(seconds >= 0)) reject(field, ">= 0", seconds);
  if (!fitsSamples(seconds)) reject(field, "a duration whose sample count fits a 64-bit integer", seconds);
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  checkDuration("minSpeechDuration", minSpeechDuration);
  checkDuration("minSilenceDuration", minSilenceDuration);
  if (!(maxSpeechDuration > 0)) reject("maxSpeechDuration", "> 0", maxSpeechDuration);
  // Infinity stands for no limit, so it skips the sample-count test that finite values must pass.
  if (!std::isinf(maxSpeechDuration) && !fitsSamples(maxSpeechDuration)) {
    reject("maxSpeechDuration", "infinite or a duration whose sample count fits a 64-bit integer", maxSpeechDuration);
  }
  checkDuration("speechPadding", speechPadding);
  if (!(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1)) {
    reject("silenceThresholdForSplit", "between 0 and 1", silenceThresholdForSplit);
  }
  if (negativeThreshold && !(*negativeThreshold >= 0 && *negativeThreshold <= 1)) {
    reject("negativeThreshold", "between 0 and 1", *negativeThreshold);
  }
  if (!(negativeThresholdOffset >= 0)) reject("negativeThresholdOffset", ">= 0", negativeThresholdOffset);
  checkDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

// An explicit threshold is returned as it is, even above the base. Otherwise base 0.85 with offset
// 0.15 gives 0.70, while base 0.1 would give -0.05 and is raised to 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

int64_t VadSegment::startSample(int64_t sampleRate) const {
  return vadSampleCount(startTime, static_cast<double>(sampleRate));
}

int64_t VadSegment::endSample(int64_t sampleRate) const {
  return vadSampleCount(endTime, static_cast<double>(sampleRate));
}

}  // namespace sonmark
