#pragma once

#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The error of the Qwen3-ASR recogniser. what() is the case's description.
class Qwen3AsrError : public Error {
 public:
  enum class Case { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

  // "Qwen3-ASR model not found: <name>"
  static Qwen3AsrError modelNotFound(std::string name);
  // "Audio encoder failed: <detail>"
  static Qwen3AsrError encoderFailed(std::string detail);
  // "Decoder failed: <detail>"
  static Qwen3AsrError decoderFailed(std::string detail);
  // "Generation failed: <detail>"
  static Qwen3AsrError generationFailed(std::string detail);
  // "Invalid vocabulary file"
  static Qwen3AsrError invalidVocabulary();

  Case errorCase() const { return case_; }
  // The payload; empty for invalidVocabulary.
  const std::string& detail() const { return detail_; }
  std::string errorDescription() const { return what(); }

 private:
  Qwen3AsrError(Case errorCase, std::string detail, const std::string& description)
      : Error(description), case_(errorCase), detail_(std::move(detail)) {}

  Case case_;
  std::string detail_;
};

}  // namespace sonmark
