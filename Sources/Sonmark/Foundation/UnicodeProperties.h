#pragma once

#include <string_view>

// Scalar properties the speech-synthesis text front end reads, beside the Unicode text module.
namespace sonmark::unicode {

bool isAlphabetic(char32_t c);         // the Alphabetic property
bool hasNumericType(char32_t c);       // any Numeric_Type but None: digits, "½", Roman numerals
bool isEmoji(char32_t c);              // the Emoji property ("#", "*" and the ASCII digits too)
bool isEmojiPresentation(char32_t c);  // the Emoji_Presentation property

// A character (grapheme cluster) whose every scalar is a mark (Mn, Mc or Me); false when empty.
bool isCombiningMarkCharacter(std::string_view character);

}  // namespace sonmark::unicode
