#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

// Window geometry and confirmation rule of sliding-window transcription. Each window is a
// left context, its own chunk and a right context; windows advance by one chunk.
struct SlidingWindowAsrConfig {
  double chunkSeconds = 15.0;
  // Kept for callers; the manager does not read it.
  double hypothesisChunkSeconds = 2.0;
  double leftContextSeconds = 10.0;
  double rightContextSeconds = 2.0;
  // Audio that must have arrived before a window can be confirmed.
  double minContextForConfirmation = 10.0;
  double confirmationThreshold = 0.85;

  SlidingWindowAsrConfig() = default;
  SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                         double rightContextSeconds, double minContextForConfirmation,
                         double confirmationThreshold)
      : chunkSeconds(chunkSeconds),
        hypothesisChunkSeconds(hypothesisChunkSeconds),
        leftContextSeconds(leftContextSeconds),
        rightContextSeconds(rightContextSeconds),
        minContextForConfirmation(minContextForConfirmation),
        confirmationThreshold(confirmationThreshold) {}

  // The `default` preset: 15 s chunks, 10 s left and 2 s right context, threshold 0.85.
  static SlidingWindowAsrConfig defaultConfig();
  // 11 s chunks with 2 s of context on each side, threshold 0.8.
  static SlidingWindowAsrConfig streaming();
  // `chunkDuration` chunks with the default contexts; the hypothesis chunk is half a chunk,
  // at most 1 s.
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  // The batch recogniser's configuration: its defaults, 16 kHz.
  ASRConfig asrConfig() const;

  bool operator==(const SlidingWindowAsrConfig&) const = default;
};

// What one recognised window published.
struct SlidingWindowTranscriptionUpdate {
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  // As the recogniser returned them, before merging.
  std::vector<int64_t> tokenIds;
  // In seconds from the start of the stream.
  std::vector<TokenTiming> tokenTimings;

  SlidingWindowTranscriptionUpdate() = default;
  SlidingWindowTranscriptionUpdate(std::string text, bool isConfirmed, float confidence,
                                   std::chrono::system_clock::time_point timestamp, std::vector<int64_t> tokenIds,
                                   std::vector<TokenTiming> tokenTimings)
      : text(std::move(text)),
        isConfirmed(isConfirmed),
        confidence(confidence),
        timestamp(timestamp),
        tokenIds(std::move(tokenIds)),
        tokenTimings(std::move(tokenTimings)) {}

  // The token texts of tokenTimings, in order.
  std::vector<std::string> tokens() const;
};

// The sliding-window layer's error. what() is the case's description.
class SlidingWindowAsrError : public Error {
 public:
  enum class Case {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
  static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
  static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
  static SlidingWindowAsrError invalidConfiguration(std::string message);
  static SlidingWindowAsrError modelsNotLoaded();
  static SlidingWindowAsrError bufferOverflow();

  Case errorCase() const { return case_; }
  AudioSource source() const { return source_; }
  const std::exception_ptr& underlyingError() const { return underlying_; }
  std::string errorDescription() const { return what(); }

 private:
  SlidingWindowAsrError(Case errorCase, std::string description, AudioSource source = AudioSource::microphone,
                        std::exception_ptr underlying = nullptr);

  Case case_;
  AudioSource source_;
  std::exception_ptr underlying_;
};

}  // namespace sonmark
