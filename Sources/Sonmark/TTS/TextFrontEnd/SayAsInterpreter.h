/*
 * Offers one public entry that picks a private reader by kind. All methods are static and keep no
 * state between calls, passing strings and integers to one another.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark {

// Expands the content of one SSML say-as element into English words.
class SayAsInterpreter {
 public:
  // Content that a kind cannot read comes back trimmed; an unknown kind returns it untouched.
  static std::string interpret(std::string_view content, std::string_view interpretAs,
                               const std::optional<std::string>& format);

 private:
  static std::string interpretCharacters(std::string_view text);
  static std::string interpretCardinal(std::string_view text);
  static std::string interpretOrdinal(std::string_view text);
  static std::string interpretDigits(std::string_view text);
  static std::string interpretDate(std::string_view text, const std::optional<std::string>& format);
  static std::string interpretTime(std::string_view text);
  static std::string interpretTelephone(std::string_view text);
  static std::string interpretFraction(std::string_view text);

  static std::string ordinalWord(std::int64_t n);
  // `words` must be the cardinal spelling of `n`; both are needed to choose the ending.
  static std::string addOrdinalSuffix(std::string_view words, std::int64_t n);
  static std::string interpretYear(std::int64_t year);
  static std::vector<std::int64_t> extractDateComponents(std::string_view text);
  // Components are taken in the order `format` names them. An empty string means they do not fit
  // it.
  static std::string formatDate(const std::vector<std::int64_t>& components, std::string_view format);
  static std::string interpretDuration(std::string_view text);
  static std::string interpretClockTime(std::string_view text);
  // Nothing unless the text is two integers around one "/", with a denominator of at least 1.
  static std::optional<std::string> parseFractionPart(std::string_view text);
  static std::string spellFraction(std::int64_t numerator, std::int64_t denominator);
};

}  // namespace sonmark
