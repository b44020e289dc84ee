#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The error of every Parakeet model-set operation. what() is the case's description.
class AsrModelsError : public Error {
 public:
  enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
  static AsrModelsError downloadFailed(std::string message);
  static AsrModelsError loadingFailed(std::string message);
  static AsrModelsError modelCompilationFailed(std::string message);

  Case errorCase() const { return case_; }
  // The file name of modelNotFound, or the message of the other cases.
  const std::string& message() const { return message_; }
  const std::filesystem::path& location() const { return location_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AsrModelsError(Case errorCase, std::string message, std::filesystem::path location);

  Case case_;
  std::string message_;
  std::filesystem::path location_;
  std::string description_;
};

}  // namespace sonmark
