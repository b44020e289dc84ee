/*
 * Builds the errors that Granite loading and transcription throw. Every factory pairs one case
 * with one finished English sentence and hands both to the private constructor, so a case cannot
 * be combined with the wrong text. Calling code branches on errorCase() and shows what(). The
 * detail or underlying text is appended unchanged, so callers pass a fragment that completes the
 * sentence, such as "window 35s".
 */
#include "Sonmark/ASR/Granite/GraniteAsrError.h"

namespace sonmark {

GraniteAsrError GraniteAsrError::manifestMissing(const std::filesystem::path& manifest) {
  return {Case::manifestMissing, "Granite manifest not found at " + manifest.string()};
}

GraniteAsrError GraniteAsrError::invalidManifest(const std::filesystem::path& manifest, const std::string& underlying) {
  return {Case::invalidManifest, "Failed to decode Granite manifest at " + manifest.string() + ": " + underlying};
}

GraniteAsrError GraniteAsrError::modelNotFound(const std::string& detail) {
  return {Case::modelNotFound, "Required Granite CoreML model not found: " + detail};
}

GraniteAsrError GraniteAsrError::tokenizerNotFound(const std::filesystem::path& tokenizer) {
  return {Case::tokenizerNotFound, "Granite tokenizer not found at " + tokenizer.string()};
}

GraniteAsrError GraniteAsrError::tokenizerFailed(const std::string& underlying) {
  return {Case::tokenizerFailed, "Failed to load Granite tokenizer: " + underlying};
}

GraniteAsrError GraniteAsrError::invalidOutput(const std::string& detail) {
  return {Case::invalidOutput, "Invalid Granite model output: " + detail};
}

GraniteAsrError GraniteAsrError::invalidAudio(const std::string& detail) {
  return {Case::invalidAudio, "Invalid Granite audio: " + detail};
}

}  // namespace sonmark
