/*
 * Reads the content of a say-as element as English words, with one reader for each kind. The
 * readers extract integers through parseInteger, regular expressions or splitting, then build
 * phrases from the spell-out formatter and the word tables. Dates, ordinals and fractions share
 * ordinalWord, and years have their own rules on top of the cardinals. Helpers report failure by
 * an empty string or an empty optional, which the reader above them turns into the text it was
 * given.
 */
#include "Sonmark/TTS/TextFrontEnd/SayAsInterpreter.h"

#include <array>

#include "Sonmark/Foundation/Regex.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/TextFrontEnd/SpellOut.h"

namespace sonmark {

namespace {

// Entry 0 is a filler so that the index equals the number: ordinalWords[3] is "third".
constexpr std::array<std::string_view, 20> ordinalWords{
    "",           "first",      "second",    "third",      "fourth",   "fifth",     "sixth",
    "seventh",    "eighth",     "ninth",     "tenth",      "eleventh", "twelfth",   "thirteenth",
    "fourteenth", "fifteenth",  "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

constexpr std::array<std::string_view, 12> monthNames{"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

const Regex& digitPattern() {
  static const Regex pattern(R"(\d+)");
  return pattern;
}
const Regex& minutePattern() {
  static const Regex pattern(R"((\d+)')");
  return pattern;
}
const Regex& secondPattern() {
  static const Regex pattern(R"((\d+)\")");
  return pattern;
}

// The integer in words, or its digits when the formatter yields nothing.
std::string spelled(std::int64_t n) {
  if (auto words = spellOutFormatter().string(n)) return *std::move(words);
  return std::to_string(n);
}

// Looks at the first scalar alone, so a digit followed by combining marks still counts as numeric.
bool hasNumericCharacter(std::string_view character) {
  return unicode::hasNumericType(unicode::decodeScalar(character, 0).scalar);
}

// The characters of `text` that have a numeric type, and "-" too when `keepMinus` is set.
std::string numericCharacters(std::string_view text, bool keepMinus) {
  std::string kept;
  for (const auto character : unicode::characters(text)) {
    // Non-ASCII numerals such as "½" are kept too. parseInteger then refuses the string, and the
    // cardinal and ordinal readers return their text unchanged.
    if (hasNumericCharacter(character) || (keepMinus && character == "-")) kept += character;
  }
  return kept;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    // Neighbouring, leading and trailing separators produce no parts.
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Gives nothing both when the pattern is not found and when its number does not fit 64 bits.
std::optional<std::int64_t> firstGroupInteger(const Regex& pattern, std::string_view text) {
  const auto match = pattern.firstMatch(text);
  if (!match) return std::nullopt;
  return parseInteger(match->group(text, 1));
}

}  // namespace

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
  const std::string lowered = unicode::lowercased(interpretAs);
  // A view into `lowered`, which therefore has to live as long as `kind` is compared.
  const std::string_view kind = unicode::trimmingBlanks(lowered);
  const std::string_view text = unicode::trimmingBlanks(content);
  if (kind == "characters" || kind == "spell-out") return interpretCharacters(text);
  if (kind == "cardinal" || kind == "number") return interpretCardinal(text);
  if (kind == "ordinal") return interpretOrdinal(text);
  if (kind == "digits") return interpretDigits(text);
  if (kind == "date") return interpretDate(text, format);
  if (kind == "time") return interpretTime(text);
  if (kind == "telephone") return interpretTelephone(text);
  if (kind == "fraction") return interpretFraction(text);
  return std::string(content);
}

// Puts one space between characters, so "A1" becomes "A 1".
std::string SayAsInterpreter::interpretCharacters(std::string_view text) {
  std::string out;
  for (const auto character : unicode::characters(text)) {
    if (!out.empty()) out += ' ';
    out += character;
  }
  return out;
}

std::string SayAsInterpreter::interpretCardinal(std::string_view text) {
  // Dropping other characters removes grouping marks: "1,234" is read as 1234, "one thousand two
  // hundred thirty-four". A minus is kept wherever it stands, so "5-3" fails to parse and comes
  // back as written.
  const std::string kept = numericCharacters(text, true);
  const auto value = parseInteger(kept);
  if (!value) return std::string(text);
  if (auto words = spellOutFormatter().string(*value)) return *std::move(words);
  return std::string(text);
}

std::string SayAsInterpreter::interpretOrdinal(std::string_view text) {
  // Letters fall away here, so "21st" is read as 21 and becomes "twenty-first".
  const auto value = parseInteger(numericCharacters(text, false));
  if (!value) return std::string(text);
  return ordinalWord(*value);
}

std::string SayAsInterpreter::ordinalWord(std::int64_t n) {
  // 1 to 19 come straight from the table. Zero has only the filler there, so it goes through the
  // formatter and becomes "zeroth".
  if (n >= 1 && n < static_cast<std::int64_t>(ordinalWords.size())) return std::string(ordinalWords[n]);
  if (auto words = spellOutFormatter().string(n)) return addOrdinalSuffix(*words, n);
  return std::to_string(n) + "th";
}

// Changes only the end of the cardinal, so `words` must be the spelling of `n`.
std::string SayAsInterpreter::addOrdinalSuffix(std::string_view words, std::int64_t n) {
  const std::int64_t lastTwo = (n % 100 + 100) % 100;
  const std::int64_t last = lastTwo % 10;
  // 11 to 13 replace the whole last word: 112 keeps "one hundred " and adds "twelfth", where a
  // plain suffix would give "twelveth".
  if (lastTwo >= 11 && lastTwo <= 13) {
    const std::size_t space = words.rfind(' ');
    const std::string_view head = space == std::string_view::npos ? std::string_view() : words.substr(0, space + 1);
    return std::string(head) + std::string(ordinalWords[lastTwo]);
  }
  struct Rewrite {
    std::int64_t digit;
    std::string_view cardinal;
    std::string_view ordinal;
  };
  // Digits 4, 6 and 7 are absent because their words take a plain "th".
  static constexpr std::array<Rewrite, 6> rewrites{{{1, "one", "first"},
                                                    {2, "two", "second"},
                                                    {3, "three", "third"},
                                                    {5, "five", "fifth"},
                                                    {8, "eight", "eighth"},
                                                    {9, "nine", "ninth"}}};
  for (const auto& rewrite : rewrites) {
    // The digit alone does not decide: 115 ends in 5, but "fifteen" does not end in "five", so it
    // goes on to the plain "th". 25 passes both tests and "twenty-five" becomes "twenty-fifth".
    if (last == rewrite.digit && endsWith(words, rewrite.cardinal)) {
      return std::string(words.substr(0, words.size() - rewrite.cardinal.size())) + std::string(rewrite.ordinal);
    }
  }
  // 20 turns "twenty" into "twentieth", while 100 has no final "y" and becomes "one hundredth".
  if (last == 0 && endsWith(words, "y")) return std::string(words.substr(0, words.size() - 1)) + "ieth";
  return std::string(words) + "th";
}

std::string SayAsInterpreter::interpretDigits(std::string_view text) {
  std::vector<std::string> words;
  for (const auto character : unicode::characters(text)) {
    // The size and range tests come before the subtraction, which keeps the index within 0 to 9.
    // Other characters are skipped, and text without ASCII digits gives an empty string.
    if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
      words.emplace_back(digitWords[static_cast<std::size_t>(character[0] - '0')]);
    }
  }
  return joined(words, " ");
}

std::string SayAsInterpreter::interpretTelephone(std::string_view text) {
  // Punctuation is lost here, the leading plus included: "+1 555" is read "one five five five".
  return interpretDigits(numericCharacters(text, false));
}

std::string SayAsInterpreter::interpretDate(std::string_view text, const std::optional<std::string>& format) {
  const auto components = extractDateComponents(text);
  if (components.empty()) return std::string(text);
  // Month, day, year is the order when no format is given: "12/25/2024" becomes "December
  // twenty-fifth twenty twenty-four".
  const std::string lowered = format ? unicode::lowercased(*format) : std::string("mdy");
  std::string words = formatDate(components, lowered);
  return words.empty() ? std::string(text) : words;
}

std::vector<std::int64_t> SayAsInterpreter::extractDateComponents(std::string_view text) {
  std::vector<std::int64_t> components;
  // The pattern takes digits only, so the hyphens in "2024-12-25" separate numbers and are not
  // read as signs.
  for (const auto& match : digitPattern().matches(text)) {
    if (const auto value = parseInteger(match.group(text, 0))) components.push_back(*value);
  }
  return components;
}

std::string SayAsInterpreter::formatDate(const std::vector<std::int64_t>& components, std::string_view format) {
  enum class Piece { month, day, year };
  static const std::vector<std::pair<std::string_view, std::vector<Piece>>> layouts{
      {"mdy", {Piece::month, Piece::day, Piece::year}},
      {"dmy", {Piece::day, Piece::month, Piece::year}},
      {"ymd", {Piece::year, Piece::month, Piece::day}},
      {"md", {Piece::month, Piece::day}},
      {"dm", {Piece::day, Piece::month}},
      {"y", {Piece::year}},
      {"m", {Piece::month}},
      {"d", {Piece::day}}};
  // A format name that is not in the list keeps this first layout, "mdy".
  const std::vector<Piece>* layout = &layouts.front().second;
  for (const auto& [name, pieces] : layouts) {
    if (name == format) layout = &pieces;
  }
  // Too few numbers give an empty string, on which interpretDate returns its text. Numbers beyond
  // the layout are ignored.
  if (components.size() < layout->size()) return "";
  std::vector<std::string> words;
  for (std::size_t i = 0; i < layout->size(); ++i) {
    const std::int64_t value = components[i];
    switch ((*layout)[i]) {
      case Piece::month:
        // Guards the index into monthNames and gives up on the whole date, not just the month.
        if (value < 1 || value > 12) return "";
        words.emplace_back(monthNames[static_cast<std::size_t>(value - 1)]);
        break;
      case Piece::day: words.push_back(ordinalWord(value)); break;
      case Piece::year: words.push_back(interpretYear(value)); break;
    }
  }
  return joined(words, " ");
}

std::string SayAsInterpreter::interpretYear(std::int64_t year) {
  // Only four-digit years are split into two halves; others are read as plain cardinals.
  if (year < 1000 || year > 9999) return interpretCardinal(std::to_string(year));
  const std::int64_t century = year / 100;
  const std::int64_t rest = year % 100;
  // Must come before the rules below, or 1900 would end in "oh zero"; it gives "nineteen hundred".
  if (rest == 0) return year == 2000 ? "two thousand" : spelled(century) + " hundred";
  // Stands ahead of the "oh" rule, so 2005 is "two thousand five" while 1905 is "nineteen oh
  // five".
  if (year >= 2001 && year <= 2009) return "two thousand " + spelled(rest);
  // Two-digit remainders are read as a pair: 1984 is "nineteen eighty-four".
  if (rest >= 10) return spelled(century) + " " + spelled(rest);
  return spelled(century) + " oh " + spelled(rest);
}

std::string SayAsInterpreter::interpretTime(std::string_view text) {
  // Quote marks are tested before the colon, so text holding both is read as a duration.
  if (text.find('\'') != std::string_view::npos || text.find('"') != std::string_view::npos) {
    return interpretDuration(text);
  }
  if (text.find(':') != std::string_view::npos) return interpretClockTime(text);
  return std::string(text);
}

std::string SayAsInterpreter::interpretDuration(std::string_view text) {
  // A missing unit counts as 0, and units of 0 are not spoken: 4'33" gives "four minutes
  // thirty-three seconds", 0'30" only "thirty seconds". If both are 0 the text comes back.
  const std::int64_t minutes = firstGroupInteger(minutePattern(), text).value_or(0);
  const std::int64_t seconds = firstGroupInteger(secondPattern(), text).value_or(0);
  std::vector<std::string> pieces;
  if (minutes >= 1) pieces.push_back(spelled(minutes) + (minutes == 1 ? " minute" : " minutes"));
  if (seconds >= 1) pieces.push_back(spelled(seconds) + (seconds == 1 ? " second" : " seconds"));
  if (pieces.empty()) return std::string(text);
  return joined(pieces, " ");
}

std::string SayAsInterpreter::interpretClockTime(std::string_view text) {
  std::vector<std::int64_t> values;
  for (const auto part : splitDroppingEmpty(text, ':')) {
    // A part that is not a plain integer is skipped, so "3:30pm" leaves one value and is returned
    // as written.
    if (const auto value = parseInteger(unicode::trimmingBlanks(part))) values.push_back(*value);
  }
  if (values.size() < 2) return std::string(text);
  const std::int64_t hour = values[0];
  const std::int64_t minute = values[1];
  // "9:00" gives "nine o'clock", "14:05" gives "fourteen oh five" and "10:15:30" gives "ten
  // fifteen", as values after the second are not used.
  if (minute == 0) return spelled(hour) + " o'clock";
  if (minute >= 1 && minute <= 9) return spelled(hour) + " oh " + spelled(minute);
  return spelled(hour) + " " + spelled(minute);
}

std::string SayAsInterpreter::interpretFraction(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    // A plus between the whole number and the fraction then splits like a space: "1+1/2" and "1
    // 1/2" both become "one and one half".
    if (c == '+') c = ' ';
  }
  const auto parts = splitDroppingEmpty(spaced, ' ');
  if (parts.size() == 2) {
    const auto whole = parseInteger(parts[0]);
    if (whole) {
      if (auto words = parseFractionPart(parts[1])) return spelled(*whole) + " and " + *words;
    }
  }
  // Uses the text as given, so "3 / 4", which splits into three parts above, is still read as
  // "three quarters".
  if (auto words = parseFractionPart(text)) return *std::move(words);
  return std::string(text);
}

std::optional<std::string> SayAsInterpreter::parseFractionPart(std::string_view text) {
  const auto parts = splitDroppingEmpty(text, '/');
  if (parts.size() != 2) return std::nullopt;
  const auto numerator = parseInteger(unicode::trimmingBlanks(parts[0]));
  const auto denominator = parseInteger(unicode::trimmingBlanks(parts[1]));
  // A denominator below 1 is refused, zero included.
  if (!numerator || !denominator || *denominator < 1) return std::nullopt;
  return spellFraction(*numerator, *denominator);
}

std::string SayAsInterpreter::spellFraction(std::int64_t numerator, std::int64_t denominator) {
  // These two have their own nouns; other denominators use the ordinal.
  if (denominator == 2 || denominator == 4) {
    if (numerator == 1) return denominator == 2 ? "one half" : "one quarter";
    return spelled(numerator) + (denominator == 2 ? " halves" : " quarters");
  }
  // The plural follows the numerator: 1/3 is "one third", 2/3 is "two thirds" and 0/5 is "zero
  // fifths".
  return spelled(numerator) + " " + ordinalWord(denominator) + (numerator != 1 ? "s" : "");
}

}  // namespace sonmark
