#pragma once

#include <filesystem>
#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The errors of the Cohere recogniser; what() is the case's description.
class CohereTranscribeAsrError : public Error {
 public:
  enum class Case { manifestMissing, invalidManifest, modelNotFound, invalidModelContract, invalidOutput, generationFailed };

  // "Cohere manifest not found at <path>"
  static CohereTranscribeAsrError manifestMissing(const std::filesystem::path& manifest);
  // "Failed to decode Cohere manifest at <path>: <underlying description>"
  static CohereTranscribeAsrError invalidManifest(const std::filesystem::path& manifest, const std::string& underlying);
  // "Required Cohere CoreML model not found: <name>"
  static CohereTranscribeAsrError modelNotFound(const std::string& name);
  // "Invalid Cohere model contract: <detail>"
  static CohereTranscribeAsrError invalidModelContract(const std::string& detail);
  // "Invalid Cohere model output: <detail>"
  static CohereTranscribeAsrError invalidOutput(const std::string& detail);
  // "Cohere generation failed: <detail>"
  static CohereTranscribeAsrError generationFailed(const std::string& detail);

  Case kind() const { return kind_; }
  // The manifest's path, the model name or the detail text the error carries.
  const std::string& detail() const { return detail_; }
  std::string errorDescription() const { return what(); }

 private:
  CohereTranscribeAsrError(Case kind, std::string detail, const std::string& description)
      : Error(description), kind_(kind), detail_(std::move(detail)) {}
  Case kind_;
  std::string detail_;
};

}  // namespace sonmark
