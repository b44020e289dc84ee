/*
 * Supplies the presets and derived values of the sliding-window configuration, and builds the
 * layer's errors. The presets fill the six settings by position, so their order must follow the
 * constructor's. Errors are made through named factories over one private constructor, which pair
 * each case with its text and, where there is one, the exception that caused it.
 */
#include "Sonmark/Streaming/SlidingWindowAsrTypes.h"

#include <algorithm>
#include <cmath>

namespace sonmark {

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultConfig() { return {15.0, 2.0, 10.0, 2.0, 10.0, 0.85}; }

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}; }

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  const double half = chunkDuration * 0.5;
  // A 15 s chunk has a half of 7.5 and gets 1.0; a 1.2 s chunk gets 0.6. NaN is caught first
  // because std::min(NaN, 1.0) would return NaN.
  const double hypothesis = std::isnan(half) ? 1.0 : std::min(half, 1.0);
  return {chunkDuration, hypothesis, 10.0, 2.0, 10.0, confirmationThreshold};
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
  // No window setting enters the result, so configurations with different chunks or contexts give
  // the same recogniser settings.
  return ASRConfig(16000, TdtConfig(true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5), 1024, true, 480000);
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
  std::vector<std::string> texts;
  texts.reserve(tokenTimings.size());
  for (const auto& timing : tokenTimings) texts.push_back(timing.token);
  return texts;
}

// Cases that do not concern a source carry the microphone as a filler, so source() has meaning for
// streamAlreadyExists alone.
SlidingWindowAsrError::SlidingWindowAsrError(Case errorCase, std::string description, AudioSource source,
                                             std::exception_ptr underlying)
    : Error(std::move(description)), case_(errorCase), source_(source), underlying_(std::move(underlying)) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  return {Case::streamAlreadyExists, std::string("A stream already exists for source: ") + audioSourceName(source),
          source};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
  // The cause is used twice: described in the text, and kept so that underlyingError() can be
  // rethrown by the caller.
  return {Case::audioBufferProcessingFailed, "Audio buffer processing failed: " + ASRError::describe(underlying),
          AudioSource::microphone, underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
  return {Case::audioConversionFailed, "Audio conversion failed: " + ASRError::describe(underlying),
          AudioSource::microphone, underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
  return {Case::modelProcessingFailed, "Model processing failed: " + ASRError::describe(underlying),
          AudioSource::microphone, underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
  // No cause is given for this case or the two below, so their underlyingError() is null.
  return {Case::invalidConfiguration, "Invalid configuration: " + message};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return {Case::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return {Case::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace sonmark
