/*
 * Builds the text of a diarizer error once, at construction, by joining the prefix of its case to
 * the message.
 */
#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"

namespace sonmark {

namespace {

std::string describe(OfflineDiarizationError::Case errorCase, const std::string& message) {
  using Case = OfflineDiarizationError::Case;
  switch (errorCase) {
    case Case::modelNotLoaded: return "Model not loaded: " + message;
    case Case::invalidConfiguration: return "Invalid configuration: " + message;
    case Case::invalidBatchSize: return "Invalid batch size: " + message;
    case Case::processingFailed: return "Processing failed: " + message;
    case Case::exportFailed: return "Failed to export data: " + message;
    // The message is left out, as the factory for this case passes an empty one.
    case Case::noSpeechDetected: return "No speech detected in audio";
  }
  // Reached only by a value that matches no enumerator.
  return message;
}

}  // namespace

// The base class is initialised first, so describe reads the message before it is moved into
// message_.
OfflineDiarizationError::OfflineDiarizationError(Case errorCase, std::string message)
    : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

}  // namespace sonmark
