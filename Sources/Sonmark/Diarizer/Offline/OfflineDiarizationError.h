#pragma once

#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The error of the offline diarizer and its stages. what() is the case's description: a fixed
// prefix followed by the message.
class OfflineDiarizationError : public Error {
 public:
  enum class Case {
    modelNotLoaded,
    invalidConfiguration,
    invalidBatchSize,
    processingFailed,
    exportFailed,
    noSpeechDetected,
  };

  static OfflineDiarizationError modelNotLoaded(std::string message) {
    return {Case::modelNotLoaded, std::move(message)};
  }
  static OfflineDiarizationError invalidConfiguration(std::string message) {
    return {Case::invalidConfiguration, std::move(message)};
  }
  static OfflineDiarizationError invalidBatchSize(std::string message) {
    return {Case::invalidBatchSize, std::move(message)};
  }
  static OfflineDiarizationError processingFailed(std::string message) {
    return {Case::processingFailed, std::move(message)};
  }
  static OfflineDiarizationError exportFailed(std::string message) { return {Case::exportFailed, std::move(message)}; }
  static OfflineDiarizationError noSpeechDetected() { return {Case::noSpeechDetected, {}}; }

  Case errorCase() const { return case_; }
  // The payload; empty for noSpeechDetected.
  const std::string& message() const { return message_; }

 private:
  OfflineDiarizationError(Case errorCase, std::string message);

  Case case_;
  std::string message_;
};

}  // namespace sonmark
