/*
 * Checks how the content of a say-as element is turned into words, and the two helpers this needs:
 * the number speller and the integer parser. One table covers the kinds of content, each row
 * giving content, kind and optional format. Content that does not fit its kind mostly comes back
 * unchanged, so that speech still has something to read.
 */
#include <gtest/gtest.h>

#include "Sonmark/TTS/TextFrontEnd/SayAsInterpreter.h"
#include "Sonmark/TTS/TextFrontEnd/SpellOut.h"

using sonmark::SayAsInterpreter;

namespace {

// One row of the table; the name only labels a failure.
struct SayAsCase {
  const char* name;
  std::string content;
  std::string interpretAs;
  // Empty means that the element had no format attribute, in which case dates are read as month,
  // day, year.
  std::optional<std::string> format;
  std::string expected;
};

}  // namespace

// Number rows show what is stripped before parsing. "1.5" loses its point and becomes 15, and "1st
// and 2nd" joins its digits to 12, hence "twelfth". "5-3" is no integer once cleaned, so it is
// returned as it was. Digits without any digit in the content give an empty string, one case where
// the text is not kept.
TEST(SayAsInterpreterTests, Expansions) {
  // Date parts are spoken in the order of the format. "2024-12-25" without one would make 2024 the
  // month, so it stays unchanged. Years are read in pairs, with "oh" before a single digit: 1905
  // is 19 and 05. 2000 and 2005 are read as whole numbers, but 2010 is "twenty ten". A colon marks
  // a clock time, while quote marks give minutes and seconds, with a zero part left out.
  const std::vector<SayAsCase> cases{
      {"cardinal in capitals, trimmed", " 1,234 ", "CARDINAL", {}, "one thousand two hundred thirty-four"},
      {"number", "1,234", "number", {}, "one thousand two hundred thirty-four"},
      {"negative", "-5", "cardinal", {}, "minus five"},
      {"not an integer", "5-3", "cardinal", {}, "5-3"},
      {"point dropped", "1.5", "cardinal", {}, "fifteen"},
      {"kind trimmed of blanks", "7", " cardinal\t", {}, "seven"},
      {"ordinal suffix", "21st", "ordinal", {}, "twenty-first"},
      {"ordinal 3rd", "3rd", "ordinal", {}, "third"},
      {"ordinal minus dropped", "-3", "ordinal", {}, "third"},
      {"ordinal digits joined", "1st and 2nd", "ordinal", {}, "twelfth"},
      {"ordinal zero", "0", "ordinal", {}, "zeroth"},
      {"ordinal forty", "40", "ordinal", {}, "fortieth"},
      {"ordinal 111", "111", "ordinal", {}, "one hundred eleventh"},
      {"ordinal 112", "112", "ordinal", {}, "one hundred twelfth"},
      {"ordinal 1000", "1000", "ordinal", {}, "one thousandth"},
      {"ordinal 100", "100", "ordinal", {}, "one hundredth"},
      {"ordinal 105", "105", "ordinal", {}, "one hundred fifth"},
      {"ordinal 28", "28", "ordinal", {}, "twenty-eighth"},
      {"ordinal words", "abc", "ordinal", {}, "abc"},
      {"characters", "ABC", "characters", {}, "A B C"},
      {"spell-out keeps clusters", "e\u0301 x", "spell-out", {}, "e\u0301   x"},
      {"digits", "12-34", "digits", {}, "one two three four"},
      {"digits without any", "abc", "digits", {}, ""},
      {"telephone", "+1 (555) 123-4567", "telephone", {}, "one five five five one two three four five six seven"},
      {"date mdy", "12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
      {"date ymd", "2024-12-25", "date", "ymd", "twenty twenty-four December twenty-fifth"},
      {"date ymd without format", "2024-12-25", "date", {}, "2024-12-25"},
      {"date my reads as mdy", "12/25/2024", "date", "my", "December twenty-fifth twenty twenty-four"},
      {"date format in capitals", "25/12/1984", "date", "DMY", "twenty-fifth December nineteen eighty-four"},
      {"date too few parts", "12/25", "date", {}, "12/25"},
      {"date no digits", "tomorrow", "date", {}, "tomorrow"},
      {"date md", "7/4", "date", "md", "July fourth"},
      {"year 24", "24", "date", "y", "twenty-four"},
      {"year 1066", "1066", "date", "y", "ten sixty-six"},
      {"year 2000", "2000", "date", "y", "two thousand"},
      {"year 1900", "1900", "date", "y", "nineteen hundred"},
      {"year 2005", "2005", "date", "y", "two thousand five"},
      {"year 2010", "2010", "date", "y", "twenty ten"},
      {"year 1905", "1905", "date", "y", "nineteen oh five"},
      {"year 2105", "2105", "date", "y", "twenty-one oh five"},
      {"time on the hour", "9:00", "time", {}, "nine o'clock"},
      {"time oh", "12:05", "time", {}, "twelve oh five"},
      {"time seconds ignored", "10:30:15", "time", {}, "ten thirty"},
      {"time without minutes", "10:", "time", {}, "10:"},
      {"duration one minute", "1'", "time", {}, "one minute"},
      {"duration seconds only", "0'45\"", "time", {}, "forty-five seconds"},
      {"duration both", "5'30\"", "time", {}, "five minutes thirty seconds"},
      {"duration o'clock", "o'clock", "time", {}, "o'clock"},
      {"time plain", "noon", "time", {}, "noon"},
      {"fraction quarters", "3/4", "fraction", {}, "three quarters"},
      {"fraction half", "1/2", "fraction", {}, "one half"},
      {"fraction mixed", "2 1/2", "fraction", {}, "two and one half"},
      {"fraction mixed plus", "2+1/2", "fraction", {}, "two and one half"},
      {"fraction zero denominator", "1/0", "fraction", {}, "1/0"},
      {"fraction three parts", "1/2/3", "fraction", {}, "1/2/3"},
      {"fraction empty part dropped", "1//2", "fraction", {}, "one half"},
      {"fraction thirds", "2/3", "fraction", {}, "two thirds"},
      {"fraction sevenths", "22/7", "fraction", {}, "twenty-two sevenths"},
      {"fraction eighths", "5/8", "fraction", {}, "five eighths"},
      {"unknown kind keeps blanks", " 12 ", "verbatim", {}, " 12 "},
  };
  // The last rows show that a zero denominator or three parts leave a fraction as written, while
  // the empty part in "1//2" is ignored. An unknown kind returns the content with its blanks,
  // although known kinds such as cardinal trim it.
  for (const auto& c : cases) {
    EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.expected) << c.name;
  }
}

TEST(SayAsInterpreterTests, SpellOutFollowsCldrEnglish) {
  const auto& formatter = sonmark::spellOutFormatter();
  EXPECT_EQ(formatter.string(21), "twenty-one");
  // No "and" is spoken between the hundreds and the rest.
  EXPECT_EQ(formatter.string(101), "one hundred one");
  EXPECT_EQ(formatter.string(-5), "minus five");
  EXPECT_EQ(formatter.string(0), "zero");
  // From 10^18 on the rules answer grouped digits.
  EXPECT_EQ(formatter.string(1000000000000000000), "1,000,000,000,000,000,000");
}

TEST(SayAsInterpreterTests, IntegersParseOnlyFromAsciiDigitsWithinRange) {
  using sonmark::parseInteger;
  EXPECT_EQ(parseInteger("+42"), 42);
  // The smallest value has no positive counterpart in 64 bits, so reading the digits as a positive
  // number and negating afterwards would overflow.
  EXPECT_EQ(parseInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInteger("9223372036854775807"), INT64_MAX);
  // A lone sign has no digits, and 9223372036854775808 is one above the maximum. The Arabic-Indic
  // digit three is a digit in Unicode but not in ASCII. "12a" shows that the whole text must
  // match, not just its start.
  for (const char* text : {"", "-", "9223372036854775808", "1 2", "٣", "1.5", "12a"}) {
    EXPECT_FALSE(parseInteger(text)) << text;
  }
}
