/*
 * Checks the text helpers from single scalars up to whole strings: decoding, scalar properties,
 * grapheme clusters, case, normalisation, line splitting and trimming. Input is UTF-8, often
 * spelled as byte escapes so that precomposed and decomposed forms stay distinct in the source. A
 * character here means a grapheme cluster, which may hold several scalars, and functions that
 * return pieces of a text are compared after copying the pieces into strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonmark/Foundation/UnicodeText.h"

namespace unicode = sonmark::unicode;

namespace {

// Copies the views into owned strings so that they can be compared with, and printed beside, the
// expected lists.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

TEST(UnicodeTextTests, DecodesScalarsAndReplacesIllFormedBytes) {
  EXPECT_EQ(unicode::scalars("a\xC3\xA9\xE2\x96\x81\xF0\x9F\x98\x80"),
            (std::u32string{U'a', U'\u00E9', U'\u2581', U'\U0001F600'}));
  // A lone lead byte, an overlong form, a surrogate and a stray continuation each read as one
  // U+FFFD per byte.
  EXPECT_EQ(unicode::scalars("\xC3"), std::u32string{U'\uFFFD'});
  EXPECT_EQ(unicode::scalars("\xC0\xAF"), (std::u32string{U'\uFFFD', U'\uFFFD'}));
  EXPECT_EQ(unicode::scalars("\xED\xA0\x80").size(), 3u);
  // The literal is split after \x80 because b is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(unicode::replacingInvalidUtf8("a\x80" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(unicode::isValidUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(unicode::isValidUtf8("caf\xC3"));
  // Encoding is the reverse of decoding: two scalars become two and four bytes.
  EXPECT_EQ(unicode::utf8FromScalars(U"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(UnicodeTextTests, ScalarProperties) {
  struct Case {
    const char* name;
    char32_t scalar;
    // The rows below fill these flags by position, so a change of order here must be made in every
    // row as well.
    bool control, format, digit, alphanumeric, spaceSeparator, whiteSpace, lineBreak;
  };
  // The rows mark where the classes part: a tab is white space but no space separator, a
  // zero-width space is a format character and not white space, and a combining mark counts as
  // alphanumeric.
  const std::vector<Case> cases = {
      {"letter", U'a', false, false, false, true, false, false, false},
      {"combining acute", U'\u0301', false, false, false, true, false, false, false},
      {"digit", U'7', false, false, true, true, false, false, false},
      {"roman numeral", U'\u2163', false, false, false, true, false, false, false},
      {"tab", U'\t', true, false, false, false, false, true, false},
      {"line feed", U'\n', true, false, false, false, false, true, true},
      {"U+0001", U'\u0001', true, false, false, false, false, false, false},
      {"zero-width space", U'\u200B', false, true, false, false, false, false, false},
      {"no-break space", U'\u00A0', false, false, false, false, true, true, false},
      {"line separator", U'\u2028', false, false, false, false, false, true, true},
      {"next line", U'\u0085', true, false, false, false, false, true, true},
      {"hyphen", U'-', false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode::isControl(c.scalar), c.control);
    EXPECT_EQ(unicode::isFormat(c.scalar), c.format);
    EXPECT_EQ(unicode::isDecimalDigit(c.scalar), c.digit);
    EXPECT_EQ(unicode::isAlphanumeric(c.scalar), c.alphanumeric);
    EXPECT_EQ(unicode::isSpaceSeparator(c.scalar), c.spaceSeparator);
    EXPECT_EQ(unicode::isWhiteSpace(c.scalar), c.whiteSpace);
    EXPECT_EQ(unicode::isLineBreak(c.scalar), c.lineBreak);
  }
  EXPECT_TRUE(unicode::isNonspacingMark(U'\u0301'));
  EXPECT_TRUE(unicode::isBlank(U'\t'));
  // Blanks include the tab but exclude line breaks; the combined test below accepts both.
  EXPECT_FALSE(unicode::isBlank(U'\n'));
  EXPECT_TRUE(unicode::isBlankOrLineBreak(U'\u2029'));
  // Separators are Zs, Zl and Zp; the tab is a control.
  EXPECT_TRUE(unicode::isSeparator(U'\u3000') && unicode::isSeparator(U'\u2028') && unicode::isSeparator(U'\u2029'));
  EXPECT_FALSE(unicode::isSeparator(U'\t'));
  // Every P category, and no symbol.
  for (const char32_t c : {U'_', U'-', U'(', U')', U'\u00AB', U'\u00BB', U',', U'\u300D'}) {
    // The cast prints the code point as a number, since C++20 deletes streaming a char32_t to a
    // narrow stream.
    EXPECT_TRUE(unicode::isPunctuation(c)) << static_cast<uint32_t>(c);
  }
  EXPECT_FALSE(unicode::isPunctuation(U'$') || unicode::isPunctuation(U'+') || unicode::isPunctuation(U'a'));
}

TEST(UnicodeTextTests, SpeechPropertiesAlphabeticNumericTypeEmojiAndMarks) {
  EXPECT_TRUE(unicode::isAlphabetic(U'a'));
  EXPECT_TRUE(unicode::isAlphabetic(U'\u0905'));   // Devanagari letter
  EXPECT_TRUE(unicode::isAlphabetic(U'\u2160'));   // Roman numeral one
  EXPECT_FALSE(unicode::isAlphabetic(U'1'));
  EXPECT_FALSE(unicode::isAlphabetic(U'\''));
  // Numeric type is wider than decimal digit: it takes in the fraction ½, the Roman numeral Ⅰ and
  // the ideograph 三 besides digits of other scripts.
  for (const char32_t c : {U'7', U'\u00BD', U'\u2160', U'\u0663', U'\u4E09'}) {
    EXPECT_TRUE(unicode::hasNumericType(c)) << static_cast<std::uint32_t>(c);
  }
  EXPECT_FALSE(unicode::hasNumericType(U'a'));
  // The Emoji property covers "#", "*", the digits and the copyright sign; only pictographs
  // default to emoji presentation.
  for (const char32_t c : {U'#', U'*', U'0', U'\u00A9', U'\U0001F600'}) EXPECT_TRUE(unicode::isEmoji(c));
  EXPECT_FALSE(unicode::isEmoji(U'a'));
  EXPECT_TRUE(unicode::isEmojiPresentation(U'\U0001F600'));
  EXPECT_FALSE(unicode::isEmojiPresentation(U'#'));
  EXPECT_TRUE(unicode::isCombiningMarkCharacter("\u0301"));
  EXPECT_TRUE(unicode::isCombiningMarkCharacter("\u0301\u0302\u20DD"));  // Mn, Mn, Me
  // One base letter is enough to fail, because every scalar of the character must be a mark.
  EXPECT_FALSE(unicode::isCombiningMarkCharacter("e\u0301"));
  // A plain check over all scalars would be true for empty text, so this case has to be ruled out
  // separately.
  EXPECT_FALSE(unicode::isCombiningMarkCharacter(""));
}

TEST(UnicodeTextTests, CharactersAreExtendedGraphemeClusters) {
  // e + combining acute, a flag (two regional indicators), CR LF, a family emoji sequence.
  const std::string text =
      "e\xCC\x81" "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "\r\n" "x"
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";
  EXPECT_EQ(strings(unicode::characters(text)),
            (std::vector<std::string>{"e\xCC\x81", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "\r\n",
                                      "x", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"}));
  EXPECT_EQ(unicode::characterCount(text), 5u);
  // CR LF is a single cluster, so four bytes give three characters.
  EXPECT_EQ(unicode::characterCount("a\r\nb"), 3u);
  EXPECT_EQ(strings(unicode::characters("a\r\nb")), (std::vector<std::string>{"a", "\r\n", "b"}));
  EXPECT_TRUE(unicode::characters("").empty());
  // é is one character in two bytes, so the count is 4 where the string's size is 5.
  EXPECT_EQ(unicode::characterCount("caf\xC3\xA9"), 4u);
  // Precomposed and decomposed forms of one character normalise alike.
  EXPECT_EQ(unicode::normalizedCharacters("e\xCC\x81"), unicode::normalizedCharacters("\xC3\xA9"));
}

TEST(UnicodeTextTests, CaseUsesFullRootMappings) {
  EXPECT_EQ(unicode::lowercased("HeLLo"), "hello");
  EXPECT_EQ(unicode::lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  // Root locale: dotted capital I lower-cases to i + combining dot, not Turkish rules.
  EXPECT_EQ(unicode::lowercased("I\xC4\xB0"), "ii\xCC\x87");
  // Upper-casing can change the number of characters: the six of straße become seven, so positions
  // in the input do not carry over to the result.
  EXPECT_EQ(unicode::uppercased("stra\xC3\x9F" "e"), "STRASSE");  // full mapping of ß
  EXPECT_EQ(unicode::uppercased("\xEF\xAC\x81"), "FI");               // the ligature ﬁ

  EXPECT_TRUE(unicode::isUppercaseCharacter("A"));
  EXPECT_TRUE(unicode::isUppercaseCharacter("\xC3\x89"));
  // The combining mark has no case of its own and does not stop the cluster from counting as upper
  // case.
  EXPECT_TRUE(unicode::isUppercaseCharacter("E\xCC\x81"));  // E + combining acute
  EXPECT_FALSE(unicode::isUppercaseCharacter("a"));
  EXPECT_FALSE(unicode::isUppercaseCharacter("1"));
  EXPECT_TRUE(unicode::isLowercaseCharacter("a"));
  // ß counts as lower case although its upper-case form is two letters.
  EXPECT_TRUE(unicode::isLowercaseCharacter("\xC3\x9F"));
  EXPECT_FALSE(unicode::isLowercaseCharacter("-"));
  // Text without a cased letter, including empty text, is neither upper nor lower case.
  EXPECT_FALSE(unicode::isLowercaseCharacter(""));
}

TEST(UnicodeTextTests, NormalisationAndDiacriticFolding) {
  EXPECT_EQ(unicode::nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(unicode::nfd("\xC3\xA9"), "e\xCC\x81");
  // The two spellings differ in bytes and length, so a plain string comparison would call them
  // unequal.
  EXPECT_TRUE(unicode::canonicallyEquivalent("caf\xC3\xA9", "cafe\xCC\x81"));
  EXPECT_FALSE(unicode::canonicallyEquivalent("cafe", "caf\xC3\xA9"));

  // Folding gives the same result for a precomposed é and for e with a separate mark, so callers
  // need not normalise first.
  EXPECT_EQ(unicode::foldingDiacritics("Caf\xC3\xA9"), "Cafe");
  EXPECT_EQ(unicode::foldingDiacritics("Cafe\xCC\x81"), "Cafe");
  EXPECT_EQ(unicode::foldingDiacritics("na\xC3\xAFve"), "naive");
  EXPECT_EQ(unicode::foldingDiacritics("R2-D2"), "R2-D2");
  // Letters that are not decomposable keep their form.
  EXPECT_EQ(unicode::foldingDiacritics("\xC3\x98"), "\xC3\x98");  // Ø
}

TEST(UnicodeTextTests, LinesSplitAtEveryLineBreak) {
  // The breaks tested are LF, CR LF, CR, next line, line separator, paragraph separator, vertical
  // tab and form feed; CR LF counts as one.
  EXPECT_EQ(strings(unicode::lines("a\nb\r\nc\rd\u0085" "e\u2028" "f\u2029g\vh\fi")),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  // Each break ends one line and starts another, so three breaks give four lines, the last of them
  // empty.
  EXPECT_EQ(strings(unicode::lines("a\n\nb\n")), (std::vector<std::string>{"a", "", "b", ""}));
  // The first CR stands alone and the second pairs with LF: two breaks, three empty lines.
  EXPECT_EQ(strings(unicode::lines("\r\r\n")), (std::vector<std::string>{"", "", ""}));
}

TEST(UnicodeTextTests, Trimming) {
  EXPECT_EQ(unicode::trimmingBlanks(" \t\u00A0Acme \u3000"), "Acme");
  // Line breaks are not blanks here, so they stay and also shield whatever lies behind them.
  EXPECT_EQ(unicode::trimmingBlanks("\nAcme\n"), "\nAcme\n");
  // Trimming stops at the first character that is kept, so the spaces around # survive.
  EXPECT_EQ(unicode::trimmingBlanksAndLineBreaks("\r\n Acme # note \u2028"), "Acme # note");
  // Text made up entirely of trimmed characters gives an empty result.
  EXPECT_EQ(unicode::trimmingBlanksAndLineBreaks(" \n "), "");
  EXPECT_EQ(unicode::trimmingBlanks("caf\xC3\xA9 "), "caf\xC3\xA9");
  // Stray bytes are not blanks and stay.
  EXPECT_EQ(unicode::trimmingBlanks(" \x80 "), "\x80");
}

}  // namespace
