#include <gtest/gtest.h>

#include "Sonmark/Foundation/Regex.h"

using sonmark::Regex;
using sonmark::RegexError;

TEST(RegexTests, MatchesAreByteRangesOfTheUtf8Text) {
  // "é" takes two bytes and one UTF-16 unit, "😀" four bytes and two units.
  const std::string text = "é😀 ab 12 😀cd";
  const Regex pattern(R"([a-z]+|\d+)");
  const auto matches = pattern.matches(text);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].group(text, 0), "ab");
  EXPECT_EQ(matches[0].begin(), 7u);
  EXPECT_EQ(matches[1].group(text, 0), "12");
  EXPECT_EQ(matches[2].group(text, 0), "cd");
  EXPECT_EQ(matches[2].end(), text.size());
}

TEST(RegexTests, GroupsThatTookNoPartHaveNoRange) {
  const std::string text = "x=1";
  const auto match = Regex(R"((\w)=(\d)|(y))").firstMatch(text);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->groupCount(), 3u);
  EXPECT_EQ(match->group(text, 2), "1");
  EXPECT_FALSE(match->range(3));
  EXPECT_EQ(match->group(text, 3), "");
  EXPECT_FALSE(Regex("z").firstMatch(text));
}

TEST(RegexTests, CaseInsensitiveAndIcuWordBoundaries) {
  EXPECT_EQ(Regex("kg", true).matches("5 KG and 2 kg").size(), 2u);
  EXPECT_EQ(Regex("kg").matches("5 KG and 2 kg").size(), 1u);
  // Unicode "\b" and "\d": letters of any script are word characters, Arabic-Indic digits are digits.
  EXPECT_EQ(Regex(R"(\bin\b)").matches("in café in").size(), 2u);
  EXPECT_EQ(Regex(R"(\bin\b)").matches("éin").size(), 0u);
  EXPECT_EQ(Regex(R"(\d+)").matches("٣ and 4").size(), 2u);
}

TEST(RegexTests, TemplatesInsertGroups) {
  const Regex range(R"((\d+)-(\d+))");
  EXPECT_EQ(range.replacingMatches("5-10 and 1-2", "$1 to $2"), "5 to 10 and 1 to 2");
  // "$10" with two groups is group 1 followed by "0"; a backslash keeps "$" as it is.
  EXPECT_EQ(range.replacingMatches("5-10", "$10 \\$2"), "50 $2");
  EXPECT_EQ(range.replacingMatches("no range", "$1"), "no range");
}

TEST(RegexTests, ReplacerBuildsTheTextInOnePass) {
  const Regex word(R"(\w+)");
  const auto replaced = word.replacingMatches("one two three", [](const auto& match, std::string_view text) {
    const auto found = match.group(text, 0);
    if (found == "two") return std::optional<std::string>();
    std::string bracketed(1, '<');
    bracketed.append(found).push_back('>');
    return std::optional<std::string>(std::move(bracketed));
  });
  EXPECT_EQ(replaced, "<one> two <three>");
  // An empty match at the very start still counts as a replacement.
  EXPECT_EQ(Regex("^").replacingMatches("x", "> "), "> x");
}

TEST(RegexTests, ARepetitionOverALongTextStillMatches) {
  // A million steps of one repetition, past what ICU keeps by default, and a match after it.
  const std::string text = std::string(1000000, 'a') + "x y";
  const auto matches = Regex("(a|b)*x|y").matches(text);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].end(), text.size() - 2);
  EXPECT_EQ(matches[1].group(text, 0), "y");
}

TEST(RegexTests, InvalidUtf8StaysInKeptText) {
  const std::string text = "a\xFF" "b 7";
  EXPECT_EQ(Regex(R"(\d)").replacingMatches(text, "seven"), "a\xFF" "b seven");
}

TEST(RegexTests, EscapedPatternMatchesTheLiteral) {
  for (const std::string literal : {"e.g.", "fl oz", "°C", "a+b*(c)", "[x]$^|\\"}) {
    const std::string text = "before " + literal + " after";
    const auto match = Regex(Regex::escapedPattern(literal)).firstMatch(text);
    ASSERT_TRUE(match) << literal;
    EXPECT_EQ(match->group(text, 0), literal);
  }
}

TEST(RegexTests, InvalidPatternThrows) {
  try {
    Regex("(unclosed");
    FAIL() << "expected a RegexError";
  } catch (const RegexError& error) {
    EXPECT_NE(std::string(error.what()).find("(unclosed"), std::string::npos);
  }
}

TEST(RegexTests, ARunOfTheLeadingClassIsSearchedOnceFromItsStart) {
  // ICU tries a pattern again from every start; one that opens with a run of a class took time
  // quadratic in a long run without a match (80k digits: 85 s). 200k digits take minutes so.
  const std::string digits(200000, '1');
  const Regex range(R"((\d+)-(\d+))");
  EXPECT_EQ(range.replacingMatches(digits, "$1 to $2"), digits);
  EXPECT_EQ(range.replacingMatches(digits + "-2", "$1 to $2"), digits + " to 2");
  const Regex currency(R"(([\$£€]?\d+)-([\$£€]?\d+))");
  EXPECT_EQ(currency.replacingMatches("€" + digits + "-€5 and " + digits, "$1 to $2"),
            "€" + digits + " to €5 and " + digits);
  const Regex feet(R"((\d+)')");
  EXPECT_TRUE(feet.matches(digits).empty());
  EXPECT_EQ(feet.replacingMatches(digits + "'", "$1 feet"), digits + " feet");
}

TEST(RegexTests, StartsInsideARunStillMatchWhereTheyCan) {
  struct Case {
    const char* what;
    const char* pattern;
    std::string text;
    std::vector<std::string> matches;
  };
  const std::vector<Case> cases = {
      {"a match right after the previous one, inside a run", R"(\d+-\d)", "1-23-4", {"1-2", "3-4"}},
      {"the optional item after a character of the run", R"(([$]?\d+)-(\d+))", "1$2-3", {"$2-3"}},
      {"a possessive run", R"(\d++x)", "12x 3", {"12x"}},
      {"a lazy run", R"(\d+?-)", "12-", {"12-"}},
      {"a back reference", R"((\d+)-\1)", "12-2", {"2-2"}},
      {"an alternative beside the run", R"(\d+x|(?<=\d)\d)", "12", {"2"}},
      {"an alternative in the group around the run", R"((\d+x|(?<=\d)\d))", "12", {"2"}},
      {"a quantified group around the run", R"((\d+x)?(?<=\d)\d)", "12", {"2"}},
      {"a lookbehind into the run", R"(\d+(?<=2\d)-)", "123-", {"123-"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& match : Regex(c.pattern).matches(c.text)) found.emplace_back(match.group(c.text, 0));
    EXPECT_EQ(found, c.matches) << c.what;
  }
}
