/*
 * Builds the recogniser's errors. Each factory hands the private constructor its case, the bare
 * detail a caller can read back, and a full sentence that becomes the base class's message.
 * Keeping the detail apart lets a handler use the path, name or reason without parsing the
 * sentence.
 */
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrError.h"

namespace sonmark {

CohereTranscribeAsrError CohereTranscribeAsrError::manifestMissing(const std::filesystem::path& manifest) {
  return {Case::manifestMissing, manifest.string(), "Cohere manifest not found at " + manifest.string()};
}

CohereTranscribeAsrError CohereTranscribeAsrError::invalidManifest(const std::filesystem::path& manifest,
                                                                   const std::string& underlying) {
  // The detail holds the path alone; the underlying reason survives only in the message text.
  return {Case::invalidManifest, manifest.string(),
          "Failed to decode Cohere manifest at " + manifest.string() + ": " + underlying};
}

CohereTranscribeAsrError CohereTranscribeAsrError::modelNotFound(const std::string& name) {
  return {Case::modelNotFound, name, "Required Cohere CoreML model not found: " + name};
}

CohereTranscribeAsrError CohereTranscribeAsrError::invalidModelContract(const std::string& detail) {
  return {Case::invalidModelContract, detail, "Invalid Cohere model contract: " + detail};
}

CohereTranscribeAsrError CohereTranscribeAsrError::invalidOutput(const std::string& detail) {
  return {Case::invalidOutput, detail, "Invalid Cohere model output: " + detail};
}

CohereTranscribeAsrError CohereTranscribeAsrError::generationFailed(const std::string& detail) {
  return {Case::generationFailed, detail, "Cohere generation failed: " + detail};
}

}  // namespace sonmark
