#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// Settings of a voice activity detector.
struct VadConfig {
  // Speech threshold of VadResult::isVoiceActive, and the onset of segmentation and streaming
  // when their settings give no offset threshold.
  float defaultThreshold = 0.85f;
  // Kept for callers; nothing reads it.
  bool debugMode = false;
  MLComputeUnits computeUnits = MLComputeUnits::cpuAndNeuralEngine;

  static VadConfig defaultConfig() { return {}; }
  bool operator==(const VadConfig&) const = default;
};

// The model's recurrent state and the audio context carried from one chunk to the next.
struct VadState {
  static constexpr std::size_t contextLength = 64;
  static constexpr std::size_t stateWidth = 128;

  std::vector<float> hiddenState;
  std::vector<float> cellState;
  // The last 64 samples of the previous chunk.
  std::vector<float> context;

  // Zeros: 128, 128 and 64 of them.
  static VadState initial();
  bool operator==(const VadState&) const = default;
};

// The model's verdict on one chunk.
struct VadResult {
  float probability = 0;
  bool isVoiceActive = false;
  // Seconds from the call's start to the end of the model step.
  double processingTime = 0;
  // To pass with the next chunk.
  VadState outputState;
};

// what() is the case's description.
class VadError : public Error {
 public:
  enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

  static VadError modelProcessingFailed(std::string message);
  static VadError notInitialized() { return VadError(Case::notInitialized, {}); }
  static VadError modelLoadingFailed() { return VadError(Case::modelLoadingFailed, {}); }

  Case errorCase() const { return case_; }
  // The message of modelProcessingFailed.
  const std::string& message() const { return message_; }

 private:
  VadError(Case errorCase, std::string message);

  Case case_;
  std::string message_;
};

// How per-chunk probabilities become speech segments (durations in seconds).
struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;
  double minSilenceDuration = 0.75;
  // Infinity means no limit.
  double maxSpeechDuration = 14.0;
  double speechPadding = 0.1;
  // A silence whose lowest probability is at or below this is preferred as split point.
  float silenceThresholdForSplit = 0.3f;
  // Explicit offset threshold.
  std::optional<float> negativeThreshold = std::nullopt;
  float negativeThresholdOffset = 0.15f;
  // A silence must be longer than this to be remembered as a split point.
  double minSilenceAtMaxSpeech = 0.098;
  // Split at the longest remembered silence rather than the latest.
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  VadSegmentationConfig() = default;
  // Throws std::invalid_argument naming the field for a value outside its range (NaN included)
  // or a duration whose sample count at 16 kHz does not fit int64.
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                        double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                        float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                        bool useMaxPossibleSilenceAtMaxSpeech);

  static VadSegmentationConfig defaultConfig() { return {}; }

  // negativeThreshold, else max(baseThreshold - negativeThresholdOffset, 0.01).
  float effectiveNegativeThreshold(float baseThreshold) const;
};

// One stretch of speech, in seconds.
struct VadSegment {
  double startTime = 0;
  double endTime = 0;

  double duration() const { return endTime - startTime; }
  // Integer parts of time × rate.
  int64_t startSample(int64_t sampleRate) const;
  int64_t endSample(int64_t sampleRate) const;
  int64_t sampleCount(int64_t sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }

  bool operator==(const VadSegment&) const = default;
};

// A live stream's state, kept by the caller.
struct VadStreamState {
  VadState modelState = VadState::initial();
  bool triggered = false;
  // Stream sample at the end of the chunk where the pending silence began.
  std::optional<int64_t> tempEndSample = std::nullopt;
  int64_t processedSamples = 0;

  static VadStreamState initial() { return {}; }
  bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind = Kind::speechStart;
  int64_t sampleIndex = 0;
  // Seconds, rounded; only when asked for.
  std::optional<double> time = std::nullopt;

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
  bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

// Seconds to whole samples at a rate, truncated toward zero; NaN gives 0 and values beyond
// ±2^60 are held there, so sums of a few such counts never overflow.
int64_t vadSampleCount(double seconds, double sampleRate);

}  // namespace sonmark
