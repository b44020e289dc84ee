/*
 * Spells integers through ICU's rule-based formatter and parses integers from ASCII text. One
 * prototype is built on first use, and each thread clones it for its own conversions. parseInteger
 * is independent of the formatter.
 */
#include "Sonmark/TTS/TextFrontEnd/SpellOut.h"

#include <unicode/rbnf.h>

#include <cassert>
#include <charconv>

namespace sonmark {

// Defined here so that the header needs no ICU types.
struct SpellOutFormatter::Prototype {
  std::unique_ptr<icu::RuleBasedNumberFormat> format;
};

SpellOutFormatter::SpellOutFormatter() : prototype_(std::make_unique<Prototype>()) {
  UErrorCode status = U_ZERO_ERROR;
  prototype_->format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
  assert(U_SUCCESS(status) && "ICU ships the English spell-out rules");
  prototype_->format->setMaximumFractionDigits(0);
  prototype_->format->setRoundingMode(icu::NumberFormat::kRoundDown);
}

// Defaulted here because unique_ptr needs the complete Prototype to delete it.
SpellOutFormatter::~SpellOutFormatter() = default;

std::optional<std::string> SpellOutFormatter::string(std::int64_t value) const {
  // ICU promises nothing about formatting with one object from several threads at once.
  thread_local std::unique_ptr<icu::RuleBasedNumberFormat> format(prototype_->format->clone());
  icu::UnicodeString words;
  format->format(value, words);
  if (words.isEmpty()) return std::nullopt;
  std::string out;
  words.toUTF8String(out);
  return out;
}

const SpellOutFormatter& spellOutFormatter() {
  // The constructor is private, so this is the one instance the per-thread clones come from.
  static const SpellOutFormatter formatter;
  return formatter;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // Only one sign is removed; a second, as in "--5", fails the digit check.
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value parses too.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // Allows a magnitude of 2^63, one more than the largest positive value.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Unsigned subtraction wraps, so 5 becomes 2^64 - 5 and converts to -5 with no signed
    // overflow.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace sonmark
