/*
 * Declares an exception that carries a case for callers to branch on, the raw detail and a
 * finished message. It is created through one named factory per case, each of which hands its
 * detail to the private constructor.
 */
#pragma once

#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The error of speech synthesis and its text front end. what() is the case's description.
class TTSError : public Error {
 public:
  enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static TTSError downloadFailed(std::string detail) { return TTSError(Case::downloadFailed, std::move(detail)); }
  static TTSError corruptedModel(std::string detail) { return TTSError(Case::corruptedModel, std::move(detail)); }
  static TTSError modelNotFound(std::string detail) { return TTSError(Case::modelNotFound, std::move(detail)); }
  static TTSError processingFailed(std::string detail) { return TTSError(Case::processingFailed, std::move(detail)); }

  Case errorCase() const { return case_; }
  const std::string& detail() const { return detail_; }

 private:
  TTSError(Case errorCase, std::string detail);
  // Static because it runs while the base is being built, before case_ and detail_ exist.
  static std::string describe(Case errorCase, const std::string& detail);

  Case case_;
  std::string detail_;
};

}  // namespace sonmark
