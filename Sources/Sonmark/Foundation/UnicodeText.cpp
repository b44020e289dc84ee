/*
 * Implements Unicode queries and transformations on UTF-8 text by decoding it to scalars or
 * handing it to ICU. Normalisation, case mapping and character splitting first try an ASCII
 * shortcut that needs no ICU call. Normalisation and case mapping otherwise replace ill-formed
 * bytes before calling ICU, and return that repaired text if ICU fails. Character splitting leaves
 * the bytes alone and returns views into the caller's text, which must outlive them. The only
 * mutable state kept between calls is one character iterator per thread.
 */
#include "Sonmark/Foundation/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace sonmark::unicode {
namespace {

bool isAscii(std::string_view text) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass the
  // comparison. Empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// Yields a mask with the single bit of the scalar's general category, so a test against a union
// such as U_GC_L_MASK covers several categories at once.
std::uint32_t categoryMask(char32_t c) {
  return U_GET_GC_MASK(static_cast<UChar32>(c));
}

// The instance is a singleton owned by ICU, so callers must not delete it.
const icu::Normalizer2& nfcInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  // ICU's data is linked into the library; without it no text could be handled at all.
  if (U_FAILURE(status) || instance == nullptr) std::abort();
  return *instance;
}

const icu::Normalizer2& nfdInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || instance == nullptr) std::abort();
  return *instance;
}

std::string normalize(const icu::Normalizer2& normalizer, std::string_view text) {
  // ASCII is unchanged by both NFC and NFD, so this shortcut holds for either normalizer.
  if (isAscii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const std::string valid = replacingInvalidUtf8(text);
  if (normalizer.isNormalizedUTF8(piece(valid), status) && U_SUCCESS(status)) return valid;
  // A failure left by the check above would turn the next ICU call into a no-op, so the status
  // starts afresh.
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  normalizer.normalizeUTF8(0, piece(valid), sink, nullptr, status);
  return U_SUCCESS(status) ? out : valid;
}

enum class CaseDirection { lower, upper };

std::string mapCase(std::string_view text, CaseDirection direction) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      // Upper- and lower-case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97. Other ASCII
      // characters stay as they are.
      if (direction == CaseDirection::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (direction == CaseDirection::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  const std::string valid = replacingInvalidUtf8(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name is the root locale: no language-specific rules.
  if (direction == CaseDirection::lower) {
    icu::CaseMap::utf8ToLower("", 0, piece(valid), sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToUpper("", 0, piece(valid), sink, nullptr, status);
  }
  return U_SUCCESS(status) ? out : valid;
}

// One character iterator per thread: creating one loads break rules, far dearer than a use.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

}  // namespace

// UTF-8 coding

std::u32string scalars(std::string_view text) {
  std::u32string out;
  // Each scalar takes at least one byte, so the byte count is an upper bound and the string does
  // not grow again.
  out.reserve(text.size());
  allScalars(text, [&](char32_t c) {
    out += c;
    return true;
  });
  return out;
}

std::string utf8FromScalars(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) appendUtf8(out, c);
  return out;
}

// Scalar properties

bool isControl(char32_t c) { return categoryMask(c) & U_GC_CC_MASK; }
bool isFormat(char32_t c) { return categoryMask(c) & U_GC_CF_MASK; }
bool isDecimalDigit(char32_t c) { return categoryMask(c) & U_GC_ND_MASK; }
bool isLetter(char32_t c) { return categoryMask(c) & U_GC_L_MASK; }
bool isMark(char32_t c) { return categoryMask(c) & U_GC_M_MASK; }
bool isNonspacingMark(char32_t c) { return categoryMask(c) & U_GC_MN_MASK; }
bool isNumber(char32_t c) { return categoryMask(c) & U_GC_N_MASK; }
// Marks count as well, so a combining accent does not interrupt a run of letters.
bool isAlphanumeric(char32_t c) {
  return categoryMask(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK);
}
bool isSpaceSeparator(char32_t c) { return categoryMask(c) & U_GC_ZS_MASK; }
bool isSeparator(char32_t c) { return categoryMask(c) & U_GC_Z_MASK; }
bool isPunctuation(char32_t c) { return categoryMask(c) & U_GC_P_MASK; }
bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
// Wider than the category Lu: the Roman numeral U+2163 is a letter number, yet has this property.
bool hasUppercaseProperty(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool hasLowercaseProperty(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}
bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool hasNumericType(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isEmoji(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }
bool isEmojiPresentation(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isBlank(char32_t c) { return c == '\t' || isSpaceSeparator(c); }
bool isBlankOrLineBreak(char32_t c) { return isBlank(c) || isLineBreak(c); }

// Characters

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  if (isAscii(text)) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // CR LF is the only pair of ASCII characters that forms one grapheme cluster, so "a\r\nb"
      // gives three characters: "a", "\r\n" and "b".
      const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      out.push_back(text.substr(i, crlf ? 2 : 1));
      if (crlf) ++i;
    }
    return out;
  }
  icu::BreakIterator* iterator = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  // The iterator works on its own shallow clone of this UText, so the local one is closed on both
  // ways out.
  UText source = UTEXT_INITIALIZER;
  utext_openUTF8(&source, text.data(), static_cast<int64_t>(text.size()), &status);
  if (iterator != nullptr && U_SUCCESS(status)) iterator->setText(&source, status);
  if (iterator == nullptr || U_FAILURE(status)) {
    // Without break rules every scalar counts as one character.
    for (std::size_t i = 0; i < text.size();) {
      // The decoded length keeps multi-byte scalars whole. In this fallback "e" followed by U+0301
      // comes out as two characters instead of one.
      const std::size_t length = decodeScalar(text, i).length;
      out.push_back(text.substr(i, length));
      i += length;
    }
    utext_close(&source);
    return out;
  }
  // Offsets of a UTF-8 text are byte offsets.
  std::int32_t start = iterator->first();
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(&source);
  return out;
}

// Must agree with characters(): the ASCII branch takes one off for each CR LF pair, so "a\r\nb"
// gives 4 - 1 = 3 without building a vector.
std::size_t characterCount(std::string_view text) {
  if (isAscii(text)) {
    std::size_t count = text.size();
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') --count;
    }
    return count;
  }
  return characters(text).size();
}

std::vector<std::string> normalizedCharacters(std::string_view text) {
  const auto views = characters(text);
  std::vector<std::string> out;
  out.reserve(views.size());
  for (const auto view : views) out.push_back(nfc(view));
  return out;
}

bool isUppercaseCharacter(std::string_view character) {
  if (character.empty()) return false;
  const auto first = decodeScalar(character, 0);
  if (first.length == character.size() && hasUppercaseProperty(first.scalar)) return true;
  // Decides clusters of several scalars, such as "E" with U+0301: upper-casing leaves it alone and
  // lower-casing changes it. The second comparison keeps out caseless characters such as "1",
  // which neither mapping changes.
  return uppercased(character) == character && lowercased(character) != character;
}

bool isLowercaseCharacter(std::string_view character) {
  if (character.empty()) return false;
  const auto first = decodeScalar(character, 0);
  // The property also admits scalars without an upper-case mapping, such as U+00AA, which the
  // comparison below would reject.
  if (first.length == character.size() && hasLowercaseProperty(first.scalar)) return true;
  return lowercased(character) == character && uppercased(character) != character;
}

bool isCombiningMarkCharacter(std::string_view character) {
  return !character.empty() && allScalars(character, isMark);
}

// Case

std::string lowercased(std::string_view text) { return mapCase(text, CaseDirection::lower); }
std::string uppercased(std::string_view text) { return mapCase(text, CaseDirection::upper); }

// Normalisation

std::string nfc(std::string_view text) { return normalize(nfcInstance(), text); }
std::string nfd(std::string_view text) { return normalize(nfdInstance(), text); }

// Equal bytes settle the question without normalising. Otherwise U+00E9 equals "e" with U+0301, as
// both have the same NFC form. Ill-formed bytes become U+FFFD on the way, so two different stray
// bytes also compare equal.
bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return nfc(a) == nfc(b);
}

std::string foldingDiacritics(std::string_view text) {
  const std::string decomposed = nfd(text);
  std::string stripped;
  stripped.reserve(decomposed.size());
  allScalars(decomposed, [&](char32_t c) {
    // Decomposition splits U+00E9 into "e" and U+0301, and only the "e" is kept. A letter without
    // a decomposition, such as "ø", passes through unchanged.
    if (!isNonspacingMark(c)) appendUtf8(stripped, c);
    return true;
  });
  // Recomposing also restores what NFD split without any mark being dropped, such as Hangul
  // syllables.
  return nfc(stripped);
}

// Lines

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Decoding is needed because some breaks take several bytes: NEL takes two, LS and PS three.
    const auto decoded = decodeScalar(text, i);
    if (!isLineBreak(decoded.scalar)) {
      i += decoded.length;
      continue;
    }
    out.push_back(text.substr(lineStart, i - lineStart));
    i += decoded.length;
    // Skips the LF of a CR LF pair so that it does not end a second, empty line. "a\r\n\nb" gives
    // "a", "" and "b".
    if (decoded.scalar == '\r' && i < text.size() && text[i] == '\n') ++i;
    lineStart = i;
  }
  // The rest is added even when empty, so the result has at least one entry: "" gives one empty
  // line, and "a\n" gives "a" and "".
  out.push_back(text.substr(lineStart));
  return out;
}

}  // namespace sonmark::unicode
