#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonmark::modeltranslation {

// The English display name of a locale identifier, or the identifier itself when there is no
// name for its language.
std::string languageName(const std::string& identifier);

// The language code of a locale identifier ("en" for "en-US"); empty when it has none.
std::string languageCode(const std::string& identifier);

// User-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t graphemeCount(std::string_view text);

// Removes leading and trailing whitespace and newlines.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Replaces ill-formed UTF-8 sequences with U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace sonmark::modeltranslation
