/*
 * Gives names to generation failures and puts the name at the front of the exception text, so a
 * reader of what() can recognise the case.
 */
#include "ModelTranslationHelper/LanguageModel.h"

namespace sonmark::modeltranslation {

const char* generationErrorCaseName(GenerationError::Case errorCase) {
  switch (errorCase) {
    case GenerationError::Case::exceededContextWindowSize: return "exceededContextWindowSize";
    case GenerationError::Case::assetsUnavailable: return "assetsUnavailable";
    case GenerationError::Case::decodingFailure: return "decodingFailure";
  }
  // Reached only by a value outside the enumeration.
  return "decodingFailure";
}

GenerationError::GenerationError(Case errorCase, const std::string& details)
    : std::runtime_error(std::string(generationErrorCaseName(errorCase)) + ": " + details),
      case_(errorCase) {}

int currentSystemLevel() { return kLanguageModelMinimumSystemLevel; }

}  // namespace sonmark::modeltranslation
