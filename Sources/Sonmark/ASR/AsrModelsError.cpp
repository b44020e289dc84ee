#include "Sonmark/ASR/AsrModelsError.h"

namespace sonmark {

AsrModelsError::AsrModelsError(Case errorCase, std::string message, std::filesystem::path location)
    : case_(errorCase), message_(std::move(message)), location_(std::move(location)) {
  switch (case_) {
    case Case::modelNotFound:
      description_ = "ASR model '" + message_ + "' not found at: " + location_.string();
      break;
    case Case::downloadFailed: description_ = "Failed to download ASR models: " + message_; break;
    case Case::loadingFailed: description_ = "Failed to load ASR models: " + message_; break;
    case Case::modelCompilationFailed:
      description_ = "Failed to compile ASR models: " + message_ + ". Try deleting the models and re-downloading.";
      break;
  }
}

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
