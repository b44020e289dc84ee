/*
 * Answers property questions about single scalars from ICU's character data, and extends the mark
 * test to a whole grapheme cluster.
 */
#include "Sonmark/Foundation/UnicodeProperties.h"

#include <unicode/uchar.h>

#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::unicode {

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool hasNumericType(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isEmoji(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }

bool isEmojiPresentation(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}

bool isCombiningMarkCharacter(std::string_view character) {
  // The emptiness test is needed because allScalars returns true when there is no scalar to visit.
  return !character.empty() && allScalars(character, isMark);
}

}  // namespace sonmark::unicode
