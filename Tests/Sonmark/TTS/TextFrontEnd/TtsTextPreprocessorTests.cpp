/*
 * Feeds short inputs to the text preprocessor and checks the text to be spoken and the phonetic
 * overrides that come with it. SSML is resolved first and its word indices stay as counted then,
 * while the indices of [word](/phonemes/) spans match the finished text. In between, ranges,
 * currencies, times, decimals, units and abbreviations become words, and whole numbers take the
 * digits left over. Many expected strings therefore show several steps working on one another's
 * output, so a change to one step can move results in a table that seems unrelated.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Sonmark/TTS/TextFrontEnd/TtsTextPreprocessor.h"

using sonmark::TtsPhoneticOverride;
using sonmark::TtsTextPreprocessor;

namespace {

std::string spoken(const std::string& text) { return TtsTextPreprocessor::preprocessDetailed(text).text; }

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The checks do not stop at a mismatch, so one run lists every failing case with its name and
// input.
void expectTexts(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(spoken(c.input), c.expected) << c.name << ": " << c.input;
}

}  // namespace

TEST(TtsTextPreprocessorTests, PlainTextQuotesAndCommas) {
  // The comma in "1,234" must go without splitting the number, and "$5-$10" keeps a currency on
  // both sides of the "to".
  expectTexts({
      {"plain", "The cat sat.", "The cat sat."},
      {"curly quotes", "It\u2019s \u201Cfine\u201D \u2018ok\u2019", "It's \"fine\" 'ok'"},
      {"every comma goes", "Hello, world", "Hello world"},
      {"thousands", "1,234 apples", "one thousand two hundred thirty-four apples"},
      {"currency range", "$5-$10", "five dollars to ten dollars"},
  });
}

TEST(TtsTextPreprocessorTests, Currencies) {
  // The number of fraction digits picks the reading: "$5.5" has one and means fifty cents,
  // "$1,234.56" has two and gives cents, "$5.125" has three and is read as a decimal. A scale word
  // moves the currency behind it, as in "five million dollars". Singular and plural are chosen
  // separately for each part, so "$1.01" gives "one dollar and one cent". The twenty-digit amount
  // is above 9223372036854775807, the largest signed 64-bit value, and is left as written.
  expectTexts({
      {"cents", "Pay $1,234.56", "Pay one thousand two hundred thirty-four dollars and fifty-six cents"},
      {"plain", "$5", "five dollars"},
      {"one", "$1", "one dollar"},
      {"one cent", "$1.01", "one dollar and one cent"},
      {"no cents", "$5.00", "five dollars"},
      {"euro", "€0.99", "zero euros and ninety-nine cents"},
      {"one fraction digit is tenths", "$5.5", "five dollars and fifty cents"},
      {"more digits read as a decimal", "$5.125", "five point one two five dollars"},
      {"scale word", "$5 million", "five million dollars"},
      {"fraction and scale word", "$1.5 million", "one point five million dollars"},
      {"two scale words", "$2 hundred thousand", "two hundred thousand dollars"},
      {"pence", "£2.50", "two pounds and fifty pence"},
      {"one penny", "£1.01", "one pound and one penny"},
      {"twenty digits stay", "$12345678901234567890", "$12345678901234567890"},
  });
}

TEST(TtsTextPreprocessorTests, TimesDecimalsAndWholeNumbers) {
  // What the time and decimal steps refuse still reaches the whole-number step, which reads each
  // run of digits by itself. So "13:45" becomes "thirteen:forty-five" with its colon kept, and
  // "3.5%" becomes "three.five%". Digits joined to letters are not whole numbers, but "2.5kg" is
  // read because a decimal may stand right before letters.
  expectTexts({
      {"on the hour", "3:00", "three o'clock"},
      {"oh", "3:05", "three oh five"},
      {"minutes", "10:30", "ten thirty"},
      {"hours stop at twelve", "13:45", "thirteen:forty-five"},
      {"decimal", "3.14", "three point one four"},
      {"decimal zeros", "0.50", "zero point five zero"},
      {"decimal before letters", "2.5kg", "two point five kilograms"},
      {"no decimal before percent", "3.5%", "three.five%"},
      {"no decimal before a period", "The value is 3.5.", "The value is three.five."},
      {"twenty digits stay", "12345678901234567890 items", "12345678901234567890 items"},
      {"digits joined to letters stay", "the 3rd mp3", "the 3rd mp3"},
  });
}

TEST(TtsTextPreprocessorTests, Units) {
  // In "5-10 kg" the range is opened up and the unit takes its plural from the number next to it.
  // After digits a unit must match in case, so "5 KG" keeps its letters. After a number word such
  // as "five" the unit step looks only at position, so "in" becomes "inches" even within an
  // ordinary phrase.
  expectTexts({
      {"range", "5-10 kg", "five to ten kilograms"},
      {"joined", "5kg", "five kilograms"},
      {"spaces", "5   kg", "five kilograms"},
      {"one", "1 kg", "one kilogram"},
      {"inches", "5 in", "five inches"},
      {"foot", "1 ft", "one foot"},
      {"feet", "3 ft", "three feet"},
      {"pounds stay pounds", "3 lbs", "three pounds"},
      {"degrees stay", "20 °C", "twenty degrees Celsius"},
      {"capital C", "5 C", "five degrees Celsius"},
      {"case-sensitive digits pass", "5 KG", "five KG"},
      {"number words", "two point five kg", "two point five kilograms"},
      {"number word one", "One kg", "One kilogram"},
      {"unit word that is an English word", "five in the box", "five inches the box"},
      {"one inch", "1 in 3", "one inch three"},
      {"other script digits", "\u0663 kg", "\u0663 kilogram"},
      {"fluid ounces", "2 fl oz", "two fluid ounces"},
      {"plural y", "2 qt", "two quarts"},
      {"hours", "2 h", "two hours"},
  });
}

TEST(TtsTextPreprocessorTests, DigitRanges) {
  // Ranges are taken in pairs from the left, and a number used once is not used again. In
  // "12-34-56-78" the pairs are 12-34 and 56-78, and the hyphen between them stays. One currency
  // symbol belongs to the number after it: "$$5-6" leaves the first "$" alone, and "5$6-7" is read
  // as "5", "$6" and "7". The thirty ones are too long to spell out, yet their hyphen still turns
  // into "to".
  expectTexts({
      {"range", "5-10", "five to ten"},
      {"chain takes pairs", "1-2-3", "one to two-three"},
      {"longer chain", "12-34-56-78", "twelve to thirty-four-fifty-six to seventy-eight"},
      {"digits inside words", "a1-2b", "a1 to 2b"},
      {"two currencies", "\u20AC3-\u00A34", "three euros to four pounds"},
      {"nothing after", "5-", "five-"},
      {"nothing before", "-5", "-five"},
      {"double hyphen", "5--6", "five--six"},
      {"other script digits", "\u0661-\u0662", "\u0661 to \u0662"},
      {"one symbol is taken", "$$5-6", "$five dollars to six"},
      {"symbol inside digits", "5$6-7", "5six dollars to seven"},
      {"symbol without digits", "1-$", "one-$"},
      {"long run before", std::string(30, '1') + "-5", std::string(30, '1') + " to five"},
      {"two ranges", "2024-2025 and 7-8", "two thousand twenty-four to two thousand twenty-five and seven to eight"},
  });
}

TEST(TtsTextPreprocessorTests, NumberWordsBeforeUnits) {
  // A unit is replaced only if an unbroken run of number words stands right before it, so "x" in
  // between leaves "kg" alone. The unit is singular when the run is just "one": "one kg" gives
  // "kilogram", "one one one one one kg" gives "kilograms". Words must match whole, so "tent" does
  // not count as "ten", and "fourteen" is taken before "four". Unlike units after digits, these
  // match in any case and by case folding, which is why the long s and the "fi" ligature match.
  // The number words themselves keep their spelling and spacing.
  expectTexts({
      {"run of words", "one one one one one kg", "one one one one one kilograms"},
      {"run broken by another word", "one one one one one x kg", "one one one one one x kg"},
      {"broken run then a match", "one one x kg one kg", "one one x kg one kilogram"},
      {"words after the break", "one x two kg", "one x two kilograms"},
      {"longest word wins", "one fourteen kg", "one fourteen kilograms"},
      {"word inside a longer word", "one tent kg", "one tent kg"},
      {"not a number word", "six teen kg", "six teen kg"},
      {"no boundary before", "xone kg", "xone kg"},
      {"boundary after a mark", "-one kg", "-one kilogram"},
      {"white space kept", "one  \t two kg", "one  \t two kilograms"},
      {"line break", "one\nkg", "one kilogram"},
      {"any case", "ONE KG", "ONE kilogram"},
      {"mixed case run", "One two One two One two KG", "One two One two One two kilograms"},
      {"unit needs a boundary", "one kgs", "one kgs"},
      {"second unit stays", "one one one fourteen kg kg", "one one one fourteen kilograms kg"},
      {"scale words", "one hundred thousand ml", "one hundred thousand milliliters"},
      {"unit with a space", "one fl oz", "one fluid ounce"},
      {"degree sign", "three \u00B0C", "three degrees Celsius"},
      {"two tables", "point five km and one mi", "point five kilometers and one mile"},
      {"long s folds to s", "\u017Fix kg", "\u017Fix kilograms"},
      {"ligature folds to fi", "one \uFB01ve kg", "one \uFB01ve kilograms"},
      {"no unit", "one one one one", "one one one one"},
  });
}

TEST(TtsTextPreprocessorTests, Abbreviations) {
  // The period of a title belongs to the abbreviation and goes with it, even at the end of a
  // sentence, while "etc." keeps its period. "Dr.Smith" gains the space it lacked. The commas
  // around "i.e." are gone as well, so "that, i.e., this" ends as "that that is this".
  expectTexts({
      {"vs", "cats vs dogs", "cats versus dogs"},
      {"any case", "cats VS dogs", "cats versus dogs"},
      {"etc keeps its period", "apples etc.", "apples etcetera."},
      {"before a space", "Dr. Smith", "Doctor Smith"},
      {"before a letter", "Dr.Smith", "Doctor Smith"},
      {"at the end", "ask the dr.", "ask the Doctor"},
      {"Mrs", "mrs. Jones", "Missus Jones"},
      {"e.g.", "fruit, e.g. apples", "fruit for example apples"},
      {"i.e. before a comma", "that, i.e., this", "that that is this"},
      {"St.", "St. Louis", "Saint Louis"},
  });
}

TEST(TtsTextPreprocessorTests, AliasMarkup) {
  // Without a slash at both ends the part in parentheses is an alias that replaces the word in the
  // text. A single "/" cannot be both the opening and the closing slash, so it is an alias too.
  expectTexts({
      {"alias", "[NASA](nasa) rocks", "nasa rocks"},
      {"alias of one character", "[a](b)", "b"},
      {"slash alone is an alias", "[a](/)", "/"},
      {"alias trimmed", "[a]( b )", "b"},
  });
}

TEST(TtsTextPreprocessorTests, PhoneticSpans) {
  auto result = TtsTextPreprocessor::preprocessDetailed("Say [tomato](/təˈmeɪtoʊ/) now");
  EXPECT_EQ(result.text, "Say tomato now");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  // The span holds no white space, so `tokens` has one item, while `scalarTokens` has nine, one
  // per character. "Say" is word 0, which makes "tomato" word 1.
  EXPECT_EQ(result.phoneticOverrides[0],
            (TtsPhoneticOverride{1, {"təˈmeɪtoʊ"}, {"t", "ə", "ˈ", "m", "e", "ɪ", "t", "o", "ʊ"}, "təˈmeɪtoʊ", "tomato"}));

  result = TtsTextPreprocessor::preprocessDetailed("[ tomato ](/ t ə /)");
  EXPECT_EQ(result.text, "tomato");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  EXPECT_EQ(result.phoneticOverrides[0].word, "tomato");
  EXPECT_EQ(result.phoneticOverrides[0].raw, "t ə");
  EXPECT_EQ(result.phoneticOverrides[0].tokens, (std::vector<std::string>{"t", "ə"}));
  // Here the two lists differ in the other way: `tokens` is split at white space and drops it,
  // `scalarTokens` keeps the inner space as a token. The outer spaces are trimmed before either
  // list is made.
  EXPECT_EQ(result.phoneticOverrides[0].scalarTokens, (std::vector<std::string>{"t", " ", "ə"}));

  // The word is brought to NFC.
  result = TtsTextPreprocessor::preprocessDetailed("[cafe\u0301](/kafe/)");
  // The size is asserted, not just expected, because the next lines read element 0.
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  EXPECT_EQ(result.phoneticOverrides[0].word, "caf\u00E9");
  EXPECT_EQ(result.text, "caf\u00E9");
}

TEST(TtsTextPreprocessorTests, PhoneticSpanWordIndices) {
  struct Case {
    std::string input;
    std::string text;
    std::int64_t wordIndex;
  };
  // The index is the number of words in the output before the span. A span of two words counts as
  // two, so after "New York is big" the index is 4. Text glued behind a span joins its word, so
  // "News" counts once. A lone "*" is a word, and a span glued to a letter before it starts a word
  // of its own, as "y" does in "xy".
  const std::vector<Case> cases{
      {"x[y](/z/)", "xy", 1},
      {"[a[b](/c/)", "[ab", 1},
      {"C# [x](/y/)", "C# x", 1},
      {"a * [x](/y/)", "a * x", 2},
      {"[New York](/nu jɔrk/) is big [x](/y/)", "New York is big x", 4},
      {"[New](/nu/)s [x](/y/)", "News x", 1},
      {"e\u0301 [x](/y/)", "e\u0301 x", 1},
  };
  for (const auto& c : cases) {
    const auto result = TtsTextPreprocessor::preprocessDetailed(c.input);
    EXPECT_EQ(result.text, c.text) << c.input;
    ASSERT_FALSE(result.phoneticOverrides.empty()) << c.input;
    // Some inputs hold two spans; the last override belongs to the one under test.
    EXPECT_EQ(result.phoneticOverrides.back().wordIndex, c.wordIndex) << c.input;
  }
}

TEST(TtsTextPreprocessorTests, MalformedSpansStayAsWritten) {
  // These have a blank word, blank phonemes, a space between "]" and "(", no ")" and no "]" at
  // all. None may lose its brackets or yield an override.
  for (const std::string input : {"[ ](/a/)", "[a](/ /)", "[a] (/b/)", "[a](/b/", "a [ b"}) {
    const auto result = TtsTextPreprocessor::preprocessDetailed(input);
    EXPECT_EQ(result.text, input);
    EXPECT_TRUE(result.phoneticOverrides.empty()) << input;
  }
}

TEST(TtsTextPreprocessorTests, SsmlAndMarkupOverridesForOneWordBothStaySsmlFirst) {
  const auto result =
      TtsTextPreprocessor::preprocessDetailed(R"(<phoneme ph="a">x</phoneme> [y](/b/) and [z](/c/))");
  EXPECT_EQ(result.text, "x y and z");
  // Overrides are listed by kind, SSML before markup, so the list is not sorted by word index in
  // general.
  ASSERT_EQ(result.phoneticOverrides.size(), 3u);
  // The SSML index counts the text right after SSML, "x [y](/b/)…", where "x" is word 0; the
  // markup index of "y" is 1. A phoneme glued to a span shares the word index 0 with it.
  EXPECT_EQ(result.phoneticOverrides[0].raw, "a");
  EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(result.phoneticOverrides[1].raw, "b");
  EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 1);

  const auto same = TtsTextPreprocessor::preprocessDetailed(R"(<phoneme ph="a">[x](/b/)</phoneme>)");
  EXPECT_EQ(same.text, "x");
  // Neither override replaces the other, so whoever reads the list has to expect two entries with
  // the same index.
  ASSERT_EQ(same.phoneticOverrides.size(), 2u);
  EXPECT_EQ(same.phoneticOverrides[0].raw, "a");
  EXPECT_EQ(same.phoneticOverrides[1].raw, "b");
  EXPECT_EQ(same.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(same.phoneticOverrides[1].wordIndex, 0);
}

TEST(TtsTextPreprocessorTests, SsmlWordIndicesAreNotAdjustedByLaterSteps) {
  // The SSML index counts "$5 <phoneme>…" (one word before); the currency step adds a word later.
  const auto result = TtsTextPreprocessor::preprocessDetailed(R"($5 <phoneme ph="x">each</phoneme>)");
  EXPECT_EQ(result.text, "five dollars each");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  // In the finished text "each" is the third word, which would be index 2; the 1 comes from the
  // earlier count.
  EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 1);
}

TEST(TtsTextPreprocessorTests, MixedParagraph) {
  const std::string paragraph =
      "On <say-as interpret-as=\"date\">12/25/2024</say-as> Dr. Lee paid $1,234.56 and \u20AC3.5 million at 3:05 for "
      "2.5kg of <sub alias=\"tomatoes\">tmts</sub>, 10-12 ft of rope etc. Say <phoneme ph=\"t ə\">to</phoneme> and "
      "[NASA](nasa) and [route](/ɹut/).";
  const auto result = TtsTextPreprocessor::preprocessDetailed(paragraph);
  EXPECT_EQ(result.text,
            "On December twenty-fifth twenty twenty-four Doctor Lee paid one thousand two hundred thirty-four dollars "
            "and fifty-six cents and three point five million euros at three oh five for two point five kilograms of "
            "tomatoes ten to twelve feet of rope etcetera. Say to and nasa and route.");
  ASSERT_EQ(result.phoneticOverrides.size(), 2u);
  EXPECT_EQ(result.phoneticOverrides[0].raw, "t ə");
  EXPECT_EQ(result.phoneticOverrides[1].raw, "ɹut");
  // Split at spaces, 46 words stand before "route". The four hyphenated ones, twenty-fifth,
  // twenty-four, thirty-four and fifty-six, count as two each, which gives 50. The words added for
  // amounts, times and units are included, unlike in an SSML index.
  EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 50);
}

TEST(TtsTextPreprocessorTests, ThreadsPreprocessAtOnce) {
  const std::string text = "Pay $1,234.56 at 3:05 for 2.5kg, <say-as interpret-as=\"ordinal\">21</say-as> [x](/y/) 42";
  // Computed before the threads start, so they are compared with a result made on one thread.
  const auto expected = TtsTextPreprocessor::preprocessDetailed(text);
  std::vector<std::thread> threads;
  // Sized in advance, with one slot per thread: each thread writes only its own element, so no
  // lock is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto result = TtsTextPreprocessor::preprocessDetailed(text);
        if (result.text != expected.text || result.phoneticOverrides != expected.phoneticOverrides) ++mismatches[t];
      }
    });
  }
  // All threads must be joined before the counts are read, and before the vectors and strings they
  // refer to go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}
