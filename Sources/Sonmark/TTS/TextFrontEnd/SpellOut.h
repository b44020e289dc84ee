#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonmark {

// Whole numbers as English words, by the CLDR spell-out rules of "en_US_POSIX": "twenty-one",
// "one hundred one", "minus five", no "and". From 10^18 on the rules answer grouped digits.
// One formatter serves every thread; each thread formats with its own copy of the rules.
class SpellOutFormatter {
 public:
  ~SpellOutFormatter();

  // Nothing when the formatter yields no text.
  std::optional<std::string> string(std::int64_t value) const;

 private:
  friend const SpellOutFormatter& spellOutFormatter();
  SpellOutFormatter();

  struct Prototype;
  std::unique_ptr<Prototype> prototype_;
};

const SpellOutFormatter& spellOutFormatter();

// The words of the digits 0 to 9.
inline constexpr std::array<std::string_view, 10> digitWords{"zero", "one", "two",   "three", "four",
                                                             "five", "six", "seven", "eight", "nine"};

// An optional "+" or "-" followed by one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace sonmark
