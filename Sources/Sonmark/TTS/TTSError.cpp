/*
 * Builds the message of a synthesis error from its case and detail.
 */
#include "Sonmark/TTS/TTSError.h"

namespace sonmark {

// The base is initialised before the members, so describe reads the detail before it is moved
// away.
TTSError::TTSError(Case errorCase, std::string detail)
    : Error(describe(errorCase, detail)), case_(errorCase), detail_(std::move(detail)) {}

std::string TTSError::describe(Case errorCase, const std::string& detail) {
  switch (errorCase) {
    case Case::downloadFailed: return "Download failed: " + detail;
    case Case::corruptedModel: return "Model " + detail + " is corrupted";
    case Case::modelNotFound: return "Model " + detail + " not found";
    case Case::processingFailed: return "Processing failed: " + detail;
  }
  return detail;
}

}  // namespace sonmark
