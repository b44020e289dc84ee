/*
 * Builds the text of each ASR model error once, at construction, and keeps it next to the case,
 * message and path it came from. The factories at the end are the way in, and just modelNotFound
 * passes a path on.
 */
#include "Sonmark/ASR/AsrModelsError.h"

namespace sonmark {

namespace {

std::string asrModelsErrorDescription(AsrModelsError::Case errorCase, const std::string& message,
                                      const std::filesystem::path& location) {
  using Case = AsrModelsError::Case;
  switch (errorCase) {
    case Case::modelNotFound: return "ASR model '" + message + "' not found at: " + location.string();
    case Case::downloadFailed: return "Failed to download ASR models: " + message;
    case Case::loadingFailed: return "Failed to load ASR models: " + message;
    case Case::modelCompilationFailed:
      return "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
  }
  // Reached only by a value outside the enumerators, which gets an empty description.
  return {};
}

}  // namespace

// The base is initialised before the members, so the description reads message and location before
// they are moved from. Error::what() is called qualified because the override reads description_,
// which is still being built.
AsrModelsError::AsrModelsError(Case errorCase, std::string message, std::filesystem::path location)
    : Error(asrModelsErrorDescription(errorCase, message, location)),
      case_(errorCase),
      message_(std::move(message)),
      location_(std::move(location)),
      description_(Error::what()) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
  return AsrModelsError(Case::modelNotFound, std::move(name), std::move(location));
}
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
  return AsrModelsError(Case::downloadFailed, std::move(message), {});
}
AsrModelsError AsrModelsError::loadingFailed(std::string message) {
  return AsrModelsError(Case::loadingFailed, std::move(message), {});
}
AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
  return AsrModelsError(Case::modelCompilationFailed, std::move(message), {});
}

}  // namespace sonmark
