/*
 * Wraps ICU for locale names and for measuring and cleaning UTF-8 text. The locale functions go
 * through makeLocale and fall back to an empty code or the identifier itself when ICU cannot use
 * it. The text functions walk UTF-8 with ICU's macros or convert it to UTF-16 first. The only
 * state kept between calls is one break iterator per thread.
 */
#include "ModelTranslationHelper/TextServices.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>

namespace sonmark::modeltranslation {

namespace {

// ICU reads identifiers as C strings; an embedded NUL would silently name another locale.
std::optional<icu::Locale> makeLocale(const std::string& identifier) {
  if (identifier.empty() || identifier.find('\0') != std::string::npos) return std::nullopt;
  icu::Locale locale(identifier.c_str());
  if (locale.isBogus()) return std::nullopt;
  return locale;
}

// Foundation's whitespacesAndNewlines: general category Z*, U+0009...U+000D and U+0085.
bool isWhitespaceOrNewline(UChar32 c) {
  // These are control characters by category, so the category test below would miss them. That
  // test does cover U+00A0, while U+200B is a format character and is not trimmed.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string languageCode(const std::string& identifier) {
  const auto locale = makeLocale(identifier);
  if (!locale) return {};
  // getLanguage points into the local locale, so the text must be copied into the returned string
  // before the locale goes away.
  return locale->getLanguage();
}

std::string languageName(const std::string& identifier) {
  const auto locale = makeLocale(identifier);
  if (!locale || locale->getLanguage()[0] == '\0') return identifier;
  const icu::Locale english("en");
  icu::UnicodeString language;
  // The language is looked up alone first, because a full display name could be built around a
  // bare unknown code. With a known language, "en-US" becomes "English (United States)".
  locale->getDisplayLanguage(english, language);
  // ICU falls back to the code itself when it has no name.
  if (language.isEmpty() || language == icu::UnicodeString::fromUTF8(locale->getLanguage())) {
    return identifier;
  }
  icu::UnicodeString name;
  locale->getDisplayName(english, name);
  std::string result;
  name.toUTF8String(result);
  return result;
}

std::size_t graphemeCount(std::string_view text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // Created once per thread and reused. If creation fails, the null is kept too, so that thread
  // goes on counting scalars.
  thread_local std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!iterator) {
    // Without break data every scalar counts as one character.
    return static_cast<std::size_t>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
            .countChar32());
  }
  const icu::UnicodeString string =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The iterator refers to the string without owning it, so the string must stay alive until the
  // loop ends. The next call sets new text before it reads.
  iterator->setText(string);
  std::size_t count = 0;
  // Starts at boundary 0, and each next call then ends one character: "ab" stops at 1 and 2,
  // giving 2. An "e" followed by U+0301 has a single stop and counts as 1.
  iterator->first();
  while (iterator->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // An ill-formed sequence gives a negative c and ends the trimming, so its bytes stay in the
    // result.
    if (c < 0 || !isWhitespaceOrNewline(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // Bounded by start, so the backward walk cannot enter what the first loop removed. For text
    // that is all whitespace, start already equals end and the result is empty.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isWhitespaceOrNewline(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string validUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string result;
  result.reserve(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // Moves i forward even on ill-formed input, so the loop ends. The bytes a, 0xFF, b come out as
    // a, U+FFFD, b.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      result += "\xEF\xBF\xBD";
    } else {
      result.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return result;
}

}  // namespace sonmark::modeltranslation
