#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Platform/Tokenizers/Utf8.h"

// Unicode text on ICU: scalars, properties, user-perceived characters, case, normalisation,
// lines and trimming. Text is UTF-8 throughout; a byte that does not start a well-formed
// sequence reads as U+FFFD and stands for itself alone.
namespace sonmark::unicode {

// UTF-8 coding

using utf8::DecodedScalar;

// The scalar starting at `offset` (< text.size()).
inline DecodedScalar decodeScalar(std::string_view text, std::size_t offset) {
  return utf8::decode(text, offset);
}
inline void appendUtf8(std::string& out, char32_t scalar) { utf8::append(out, scalar); }
std::u32string scalars(std::string_view text);
std::string utf8FromScalars(std::u32string_view scalars);
inline bool isValidUtf8(std::string_view text) { return utf8::isValid(text); }
// Every ill-formed byte replaced by U+FFFD.
inline std::string replacingInvalidUtf8(std::string_view text) {
  return utf8::replacingInvalid(text);
}

// Calls `visit(scalar)` for every scalar of `text`; stops early when it returns false.
template <typename Visit>
bool allScalars(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decodeScalar(text, i);
    if (!visit(decoded.scalar)) return false;
    i += decoded.length;
  }
  return true;
}

template <typename Predicate>
bool anyScalar(std::string_view text, Predicate predicate) {
  return !allScalars(text, [&](char32_t c) { return !predicate(c); });
}

// Scalar properties (general categories and binary properties)

bool isControl(char32_t c);         // Cc
bool isFormat(char32_t c);          // Cf
bool isDecimalDigit(char32_t c);    // Nd
bool isLetter(char32_t c);          // L
bool isMark(char32_t c);            // M
bool isNonspacingMark(char32_t c);  // Mn
bool isNumber(char32_t c);          // N
bool isAlphanumeric(char32_t c);    // L, M or N
bool isSpaceSeparator(char32_t c);  // Zs
bool isSeparator(char32_t c);       // Z: Zs, Zl, Zp
bool isPunctuation(char32_t c);     // P: Pc, Pd, Ps, Pe, Pi, Pf, Po
bool isWhiteSpace(char32_t c);      // the White_Space property
bool hasUppercaseProperty(char32_t c);
bool hasLowercaseProperty(char32_t c);
bool isAlphabetic(char32_t c);         // the Alphabetic property
bool hasNumericType(char32_t c);       // any Numeric_Type but None: digits, "½", Roman numerals
bool isEmoji(char32_t c);              // the Emoji property ("#", "*" and the ASCII digits too)
bool isEmojiPresentation(char32_t c);  // the Emoji_Presentation property

// The text format's line breaks: LF, VT, FF, CR, NEL, LS and PS.
bool isLineBreak(char32_t c);
// Space separators and the tab: the blanks that trimming "white space" removes.
bool isBlank(char32_t c);
bool isBlankOrLineBreak(char32_t c);

// Characters (extended grapheme clusters)

// Views into `text`, in order; concatenated they give `text` back.
std::vector<std::string_view> characters(std::string_view text);
std::size_t characterCount(std::string_view text);
// Each character in NFC, so equal entries mean canonically equivalent characters.
std::vector<std::string> normalizedCharacters(std::string_view text);

// A character is upper-case when its one scalar has the Uppercase property, or when
// upper-casing leaves it unchanged while lower-casing changes it; lower-case likewise.
bool isUppercaseCharacter(std::string_view character);
bool isLowercaseCharacter(std::string_view character);
// Every scalar of the character is a mark (Mn, Mc or Me); false when empty.
bool isCombiningMarkCharacter(std::string_view character);

// Case (full mappings of the root locale)

std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Normalisation

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
bool canonicallyEquivalent(std::string_view a, std::string_view b);
// Diacritic-insensitive folding: the canonical decomposition without its nonspacing marks,
// recomposed (NFC).
std::string foldingDiacritics(std::string_view text);

// Lines and trimming

// Splits at every line break, CR LF counting as one; empty lines are kept.
std::vector<std::string_view> lines(std::string_view text);

// `text` without the leading and trailing scalars for which `predicate` holds.
template <typename Predicate>
std::string_view trimmed(std::string_view text, Predicate predicate) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto decoded = decodeScalar(text, start);
    if (!predicate(decoded.scalar)) break;
    start += decoded.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    auto decoded = decodeScalar(text, begin);
    if (begin + decoded.length != end) {
      // The last byte is a stray continuation byte: it reads as U+FFFD on its own.
      begin = end - 1;
      decoded = decodeScalar(text, begin);
    }
    if (!predicate(decoded.scalar)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// Trims space separators and tabs, keeping line breaks.
inline std::string_view trimmingBlanks(std::string_view text) {
  return trimmed(text, isBlank);
}
// Trims space separators, tabs and line breaks.
inline std::string_view trimmingBlanksAndLineBreaks(std::string_view text) {
  return trimmed(text, isBlankOrLineBreak);
}

}  // namespace sonmark::unicode
