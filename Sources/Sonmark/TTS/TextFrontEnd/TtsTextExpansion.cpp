// The expansion steps of the preprocessing pipeline: currencies, clock times, decimals, units,
// abbreviations and whole numbers.
#include <array>
#include <cstdlib>
#include <string>

#include "Sonmark/Foundation/Regex.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/TextFrontEnd/SpellOut.h"
#include "Sonmark/TTS/TextFrontEnd/TtsTextPreprocessor.h"

namespace sonmark {

struct TtsTextPreprocessor::UnitTable {
  struct Entry {
    std::string word;  // singular
    Regex digits;       // a number in digits before the abbreviation
    // A number in words before it. Only a whole run of number words can stand before the
    // abbreviation, so the pattern takes the run whole, each word followed by white space, with
    // the abbreviation when it follows (group 2): a run without it is passed over once, where
    // trying it again from each of its words took time quadratic in the run.
    Regex numberWords;
    // What both passes need, in any case: a digit or white space, then the abbreviation. ICU
    // finds this fast, so most entries skip the slow passes.
    Regex candidate;
  };
  std::vector<Entry> entries;

  UnitTable(std::initializer_list<std::pair<std::string_view, std::string_view>> units);
};

namespace {

struct Currency {
  std::string_view symbol;
  std::string_view unit;
  std::string_view units;
  std::string_view subunit;
  std::string_view subunits;
};

constexpr std::array<Currency, 3> currencies{{{"$", "dollar", "dollars", "cent", "cents"},
                                              {"£", "pound", "pounds", "penny", "pence"},
                                              {"€", "euro", "euros", "cent", "cents"}}};

constexpr std::array<std::string_view, 34> numberWords{
    "zero",    "one",     "two",     "three",    "four",    "five",    "six",     "seven",    "eight",
    "nine",    "ten",     "eleven",  "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
    "eighteen", "nineteen", "twenty", "thirty",  "forty",   "fifty",   "sixty",   "seventy",  "eighty",
    "ninety",  "hundred", "thousand", "million", "billion", "trillion", "point"};

// Entries without a period first: "etc." then reads "etcetera." through "etc".
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> commonAbbreviations{{
    {"vs", "versus"},
    {"etc", "etcetera"},
    {"vs.", "versus"},
    {"etc.", "etcetera"},
    {"e.g.", "for example"},
    {"i.e.", "that is"},
    {"Mr.", "Mister"},
    {"Mrs.", "Missus"},
    {"Dr.", "Doctor"},
    {"Prof.", "Professor"},
    {"St.", "Saint"},
}};

// The integer in words, or the digits as written when they do not parse or spell.
std::string wordsOrDigits(std::string_view digits) {
  if (const auto value = parseInteger(digits)) {
    if (auto words = spellOutFormatter().string(*value)) return *std::move(words);
  }
  return std::string(digits);
}

// Each ASCII digit as its word, joined by spaces; other characters are dropped.
std::string digitByDigit(std::string_view digits) {
  std::string out;
  for (const char c : digits) {
    if (c < '0' || c > '9') continue;
    if (!out.empty()) out += ' ';
    out += digitWords[static_cast<std::size_t>(c - '0')];
  }
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the amount reads as a number other than one ("1", "1.0" and "01" read as one);
// digits of another script read as no number, so the unit stays singular.
bool isPluralAmount(std::string_view amount) {
  for (const char c : amount) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return std::strtod(std::string(amount).c_str(), nullptr) != 1.0;
}

struct CommonAbbreviation {
  Regex pattern;
  std::string expansion;
  bool endsWithPeriod;
};

const std::vector<CommonAbbreviation>& abbreviationPatterns() {
  static const std::vector<CommonAbbreviation> patterns = [] {
    std::vector<CommonAbbreviation> built;
    for (const auto& [abbreviation, expansion] : commonAbbreviations) {
      // Nothing after a period need be a word character; a trailing "\b" would ask for one.
      const bool period = endsWith(abbreviation, ".");
      built.push_back({Regex("\\b" + Regex::escapedPattern(abbreviation) + (period ? "" : "\\b"), true),
                       std::string(expansion), period});
    }
    return built;
  }();
  return patterns;
}

}  // namespace

TtsTextPreprocessor::UnitTable::UnitTable(std::initializer_list<std::pair<std::string_view, std::string_view>> units) {
  std::string alternatives;
  for (const auto word : numberWords) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += Regex::escapedPattern(word);
  }
  for (const auto& [abbreviation, word] : units) {
    const std::string escaped = Regex::escapedPattern(abbreviation);
    entries.push_back({std::string(word), Regex("\\b(\\d+(?:\\.\\d+)?)\\s*" + escaped + "\\b"),
                       Regex("\\b((?:" + alternatives + ")(?=\\s)(?:\\s+(?:" + alternatives + ")(?=\\s))*)(\\s+" +
                                 escaped + "\\b)?",
                             true),
                       Regex("[\\d\\s]" + escaped + "\\b", true)});
  }
}

const TtsTextPreprocessor::UnitTable& TtsTextPreprocessor::weightUnits() {
  static const UnitTable table{{"g", "gram"},   {"kg", "kilogram"}, {"mg", "milligram"}, {"lb", "pound"},
                               {"lbs", "pounds"}, {"oz", "ounce"},   {"t", "ton"},         {"ton", "ton"}};
  return table;
}

const TtsTextPreprocessor::UnitTable& TtsTextPreprocessor::volumeUnits() {
  static const UnitTable table{{"ml", "milliliter"}, {"l", "liter"},      {"cl", "centiliter"}, {"dl", "deciliter"},
                               {"fl oz", "fluid ounce"}, {"cup", "cup"},    {"pt", "pint"},       {"qt", "quart"},
                               {"gal", "gallon"},    {"tsp", "teaspoon"}, {"tbsp", "tablespoon"}};
  return table;
}

const TtsTextPreprocessor::UnitTable& TtsTextPreprocessor::lengthUnits() {
  static const UnitTable table{{"mm", "millimeter"}, {"cm", "centimeter"}, {"m", "meter"}, {"km", "kilometer"},
                               {"in", "inch"},       {"ft", "foot"},       {"yd", "yard"}, {"mi", "mile"}};
  return table;
}

const TtsTextPreprocessor::UnitTable& TtsTextPreprocessor::temperatureUnits() {
  static const UnitTable table{{"°C", "degrees Celsius"}, {"°F", "degrees Fahrenheit"}, {"°K", "degrees Kelvin"},
                               {"C", "degrees Celsius"},  {"F", "degrees Fahrenheit"}};
  return table;
}

const TtsTextPreprocessor::UnitTable& TtsTextPreprocessor::timeUnits() {
  static const UnitTable table{{"s", "second"}, {"sec", "second"}, {"min", "minute"}, {"hr", "hour"}, {"h", "hour"}};
  return table;
}

std::string TtsTextPreprocessor::processCurrencies(std::string_view text) {
  static const Regex pattern(
      R"([\$£€]\d+(?:\.\d+)?(?:\ hundred|\ thousand|\ (?:[bm]|tr)illion)*\b|[\$£€]\d+\.\d\d?\b)");
  return pattern.replacingMatches(text, [](const RegexMatch& match, std::string_view searched) -> std::optional<std::string> {
    const std::string_view found = match.group(searched, 0);
    const Currency* currency = nullptr;
    for (const auto& candidate : currencies) {
      if (startsWith(found, candidate.symbol)) currency = &candidate;
    }
    if (currency == nullptr) return std::nullopt;
    const std::string_view rest = found.substr(currency->symbol.size());
    const std::size_t space = rest.find(' ');
    const std::string_view amount = rest.substr(0, space);
    const std::string_view scale = space == std::string_view::npos ? std::string_view() : rest.substr(space);
    const std::size_t point = amount.find('.');
    const std::string_view whole = amount.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : amount.substr(point + 1);
    const auto wholeValue = parseInteger(whole);
    if (!wholeValue) return std::nullopt;
    const auto fractionValue = fraction.empty() ? std::nullopt : parseInteger(fraction);

    // A scale word, or more than two fraction digits, reads as a decimal amount before the unit.
    if (!scale.empty() || (fractionValue && fraction.size() > 2)) {
      std::string words = wordsOrDigits(whole);
      const std::string fractionWords = digitByDigit(fraction);
      if (!fractionWords.empty()) words += " point " + fractionWords;
      return words + std::string(scale) + " " + std::string(currency->units);
    }
    std::int64_t cents = fractionValue.value_or(0);
    if (fractionValue && fraction.size() == 1) cents *= 10;  // tenths
    std::string words = wordsOrDigits(whole) + " ";
    words += *wholeValue == 1 ? currency->unit : currency->units;
    if (cents != 0) {
      words += " and " + wordsOrDigits(std::to_string(cents)) + " ";
      words += cents == 1 ? currency->subunit : currency->subunits;
    }
    return words;
  });
}

std::string TtsTextPreprocessor::processTimes(std::string_view text) {
  static const Regex pattern(R"(\b(?:[1-9]|1[0-2]):[0-5]\d\b)");
  return pattern.replacingMatches(text, [](const RegexMatch& match, std::string_view searched) -> std::optional<std::string> {
    const std::string_view found = match.group(searched, 0);
    const std::size_t colon = found.find(':');
    const auto hour = parseInteger(found.substr(0, colon));
    const auto minutes = parseInteger(found.substr(colon + 1));
    if (!hour || !minutes) return std::nullopt;
    const std::string hourDigits = std::to_string(*hour);
    if (*minutes == 0) return hourDigits + " o'clock";
    if (*minutes < 10) return hourDigits + " oh " + std::to_string(*minutes);
    return hourDigits + " " + std::to_string(*minutes);
  });
}

std::string TtsTextPreprocessor::processDecimalNumbers(std::string_view text) {
  static const Regex pattern(R"(\b\d*\.\d+(?=\s|[a-zA-Z]|$))");
  return pattern.replacingMatches(text, [](const RegexMatch& match, std::string_view searched) -> std::optional<std::string> {
    const std::string_view found = match.group(searched, 0);
    const std::size_t point = found.find('.');
    const std::string_view integer = found.substr(0, point);
    const std::string_view fraction = found.substr(point + 1);
    if (fraction.find('.') != std::string_view::npos) return std::nullopt;
    std::string words = wordsOrDigits(integer) + " point " + digitByDigit(fraction);
    if (match.end() < searched.size() && isAsciiLetter(searched[match.end()])) words += ' ';
    return words;
  });
}

std::string TtsTextPreprocessor::processUnits(std::string_view input, const UnitTable& units) {
  std::string text(input);
  for (const auto& entry : units.entries) {
    if (!entry.candidate.firstMatch(text)) continue;
    text = entry.digits.replacingMatches(text, [&](const RegexMatch& match, std::string_view searched) {
      const std::string_view amount = match.group(searched, 1);
      return std::optional<std::string>(std::string(amount) + " " +
                                        (isPluralAmount(amount) ? pluralize(entry.word) : entry.word));
    });
    text = entry.numberWords.replacingMatches(
        text, [&](const RegexMatch& match, std::string_view searched) -> std::optional<std::string> {
          if (!match.range(2)) return std::nullopt;  // a run of number words without the unit
          const std::string_view amount = match.group(searched, 1);
          const bool one = unicode::lowercased(amount) == "one";
          return std::string(amount) + " " + (one ? entry.word : pluralize(entry.word));
        });
  }
  return text;
}

std::string TtsTextPreprocessor::pluralize(std::string_view word) {
  // Words that the rules below would get wrong: irregular, or already plural.
  if (word == "foot") return "feet";
  if (word == "pounds" || startsWith(word, "degrees ")) return std::string(word);
  if (endsWith(word, "s") || endsWith(word, "x") || endsWith(word, "ch") || endsWith(word, "sh")) {
    return std::string(word) + "es";
  }
  if (word.size() > 1 && endsWith(word, "y")) {
    const char before = word[word.size() - 2];
    if (std::string_view("aeiou").find(before) != std::string_view::npos) return std::string(word) + "s";
    return std::string(word.substr(0, word.size() - 1)) + "ies";
  }
  if (endsWith(word, "f")) return std::string(word.substr(0, word.size() - 1)) + "ves";
  if (endsWith(word, "fe")) return std::string(word.substr(0, word.size() - 2)) + "ves";
  return std::string(word) + "s";
}

std::string TtsTextPreprocessor::processCommonAbbreviations(std::string_view input) {
  std::string text(input);
  for (const auto& abbreviation : abbreviationPatterns()) {
    text = abbreviation.pattern.replacingMatches(text, [&](const RegexMatch& match, std::string_view searched) {
      std::string expansion = abbreviation.expansion;
      // Keep the expansion apart from a word that follows the period directly.
      if (abbreviation.endsWithPeriod && match.end() < searched.size() &&
          Regex::isWordCharacter(unicode::decodeScalar(searched, match.end()).scalar)) {
        expansion += ' ';
      }
      return std::optional<std::string>(std::move(expansion));
    });
  }
  return text;
}

std::string TtsTextPreprocessor::spellOutWholeNumbers(std::string_view text) {
  static const Regex pattern(R"(\b\d+\b)");
  return pattern.replacingMatches(text, [](const RegexMatch& match, std::string_view searched) -> std::optional<std::string> {
    const auto value = parseInteger(match.group(searched, 0));
    if (!value) return std::nullopt;
    return spellOutFormatter().string(*value);
  });
}

}  // namespace sonmark
