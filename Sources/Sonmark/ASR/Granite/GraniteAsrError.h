#pragma once

#include <filesystem>
#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The error of both Granite recognisers. what() is the case's description.
class GraniteAsrError : public Error {
 public:
  enum class Case {
    manifestMissing,
    invalidManifest,
    modelNotFound,
    tokenizerNotFound,
    tokenizerFailed,
    invalidOutput,
    invalidAudio,
  };

  // "Granite manifest not found at <path>"
  static GraniteAsrError manifestMissing(const std::filesystem::path& manifest);
  // "Failed to decode Granite manifest at <path>: <underlying>"
  static GraniteAsrError invalidManifest(const std::filesystem::path& manifest, const std::string& underlying);
  // "Required Granite CoreML model not found: <detail>"
  static GraniteAsrError modelNotFound(const std::string& detail);
  // "Granite tokenizer not found at <path>"
  static GraniteAsrError tokenizerNotFound(const std::filesystem::path& tokenizer);
  // "Failed to load Granite tokenizer: <underlying>"
  static GraniteAsrError tokenizerFailed(const std::string& underlying);
  // "Invalid Granite model output: <detail>"
  static GraniteAsrError invalidOutput(const std::string& detail);
  // "Invalid Granite audio: <detail>"
  static GraniteAsrError invalidAudio(const std::string& detail);

  Case errorCase() const { return case_; }
  std::string errorDescription() const { return what(); }

 private:
  GraniteAsrError(Case errorCase, const std::string& description) : Error(description), case_(errorCase) {}

  Case case_;
};

}  // namespace sonmark
