/*
 * Builds the recogniser's errors, pairing a case and its raw payload with a readable description
 * that goes to the Error base.
 */
#include "Sonmark/ASR/Qwen3/Qwen3AsrError.h"

namespace sonmark {

Qwen3AsrError Qwen3AsrError::modelNotFound(std::string name) {
  // The description is built in its own statement, before the payload is moved into the error;
  // after the move the string could no longer be relied on. The factories below keep the same
  // order.
  const std::string description = "Qwen3-ASR model not found: " + name;
  return Qwen3AsrError(Case::modelNotFound, std::move(name), description);
}

Qwen3AsrError Qwen3AsrError::encoderFailed(std::string detail) {
  const std::string description = "Audio encoder failed: " + detail;
  return Qwen3AsrError(Case::encoderFailed, std::move(detail), description);
}

Qwen3AsrError Qwen3AsrError::decoderFailed(std::string detail) {
  const std::string description = "Decoder failed: " + detail;
  return Qwen3AsrError(Case::decoderFailed, std::move(detail), description);
}

Qwen3AsrError Qwen3AsrError::generationFailed(std::string detail) {
  const std::string description = "Generation failed: " + detail;
  return Qwen3AsrError(Case::generationFailed, std::move(detail), description);
}

Qwen3AsrError Qwen3AsrError::invalidVocabulary() {
  return Qwen3AsrError(Case::invalidVocabulary, {}, "Invalid vocabulary file");
}

}  // namespace sonmark
