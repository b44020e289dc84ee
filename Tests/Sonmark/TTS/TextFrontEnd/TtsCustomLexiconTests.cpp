/*
 * Pins down how a pronunciation lexicon is built from "word = phonemes" text, from a file or from
 * ready-made entries, and how a word is then looked up. A lookup tries the word as written, then
 * its lower-case form, then its normalised form, and the last two steps use maps derived from the
 * entries. Bad text is reported as a TTSError and a bad file as a ModelFileError. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TextFrontEnd/TtsCustomLexicon.h"
#include "Support/TestEnvironment.h"

using sonmark::TTSError;
using sonmark::TtsCustomLexicon;
using Tokens = TtsCustomLexicon::Tokens;

namespace {

// A text that parses without error gives "no error", so a case that should fail but does not shows
// up as a mismatch instead of passing unseen.
std::string formatError(const std::string& text) {
  try {
    TtsCustomLexicon::parse(text);
  } catch (const TTSError& error) {
    EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
    return error.what();
  }
  return "no error";
}

}  // namespace

TEST(TtsCustomLexiconTests, ParsesWordsAndPhonemeTokens) {
  const auto lexicon = TtsCustomLexicon::parse(
      "# names\n"
      "  \n"
      "hello = h ə l oʊ\n"
      "a=b=c\n"
      "tight=həˈloʊ\n"
      "mark = e\u0301  x\n"
      "hello = h i\n");
  // Six lines hold text, but the note is skipped and the second "hello" replaces the first, which
  // leaves hello, a, tight and mark.
  EXPECT_EQ(lexicon.count(), 4u);
  EXPECT_EQ(lexicon.phonemes("hello"), (Tokens{"h", " ", "i"}));  // the later line wins
  // Only the first '=' separates word from phonemes; later ones are tokens like any other
  // character.
  EXPECT_EQ(lexicon.phonemes("a"), (Tokens{"b", "=", "c"}));
  EXPECT_EQ(lexicon.phonemes("tight"), (Tokens{"h", "ə", "ˈ", "l", "o", "ʊ"}));
  // A combining accent stays with its letter as one token, and the two spaces shrink to a single "
  // " token.
  EXPECT_EQ(lexicon.phonemes("mark"), (Tokens{"e\u0301", " ", "x"}));
  EXPECT_EQ(TtsCustomLexicon::parsePhonemes("h ə l oʊ"), (Tokens{"h", " ", "ə", " ", "l", " ", "o", "ʊ"}));
}

TEST(TtsCustomLexiconTests, EmptyTextsGiveAnEmptyLexicon) {
  // In the last text "#x=y" is a note although it holds a separator, and a note may follow leading
  // white space.
  for (const std::string text : {"", "\n\n", "  # only a note\n\t\n#x=y"}) {
    const auto lexicon = TtsCustomLexicon::parse(text);
    EXPECT_TRUE(lexicon.isEmpty()) << text;
    EXPECT_EQ(lexicon.count(), 0u);
  }
  EXPECT_TRUE(TtsCustomLexicon::empty().isEmpty());
}

TEST(TtsCustomLexiconTests, FormatErrorsNameTheLine) {
  // Line numbers start at 1 and count blank lines. Phonemes made only of white space count as
  // empty, and U+2028 ends a line just as a line feed does.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"=abc", "Processing failed: Invalid lexicon format at line 1: empty word"},
      {"abc=", "Processing failed: Invalid lexicon format at line 1: empty phonemes for 'abc'"},
      {"ok=k\nabc=   ", "Processing failed: Invalid lexicon format at line 2: empty phonemes for 'abc'"},
      {"abc", "Processing failed: Invalid lexicon format at line 1: missing '=' separator"},
      // Each line break ends a line, so CR LF leaves an empty line between.
      {"ok=k\r\nbad\r\n", "Processing failed: Invalid lexicon format at line 3: missing '=' separator"},
      {"ok=k\u2028bad", "Processing failed: Invalid lexicon format at line 2: missing '=' separator"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(formatError(text), expected) << text;
}

TEST(TtsCustomLexiconTests, LookupFallsBackToLowerCaseThenNormalisedForm) {
  const auto lexicon = TtsCustomLexicon::parse("US = u s\nus = ʌ s\nApple = a1\nAPPLE = a2\ndon't = d o\nR&B = r b\n");
  EXPECT_EQ(lexicon.phonemes("US"), (Tokens{"u", " ", "s"}));
  // "Us" is not an entry, so its lower-case form decides. Both "US" and "us" lead to that key, and
  // the entry already written in lower case holds it.
  EXPECT_EQ(lexicon.phonemes("Us"), (Tokens{"ʌ", " ", "s"}));
  // Neither "Apple" nor "APPLE" is lower-case, so the first by scalar order wins.
  EXPECT_EQ(lexicon.phonemes("apple"), (Tokens{"a", "2"}));
  // Lower-casing keeps the curly apostrophe, so only the normalised form, with a straight one,
  // reaches "don't".
  EXPECT_EQ(lexicon.phonemes("Don\u2019t"), (Tokens{"d", " ", "o"}));
  EXPECT_EQ(lexicon.phonemes("rb"), (Tokens{"r", " ", "b"}));
  // This word normalises to an empty string, which must count as not found.
  EXPECT_FALSE(lexicon.phonemes("!!!"));
  EXPECT_FALSE(lexicon.phonemes("banana"));
  EXPECT_EQ(lexicon.lowercaseEntries().count("us"), 1u);
  EXPECT_EQ(lexicon.normalizedEntries().count("rb"), 1u);
}

TEST(TtsCustomLexiconTests, TheThreeMapsAreReadable) {
  using Entries = TtsCustomLexicon::Entries;
  const auto lexicon = TtsCustomLexicon::parse("US = u s\nus = ʌ s\nApple = a1\nAPPLE = a2\nDon\u2019t = d o\n!!! = x\n");
  EXPECT_EQ(lexicon.entries(), (Entries{{"!!!", {"x"}},
                                        {"APPLE", {"a", "2"}},
                                        {"Apple", {"a", "1"}},
                                        {"Don\u2019t", {"d", " ", "o"}},
                                        {"US", {"u", " ", "s"}},
                                        {"us", {"ʌ", " ", "s"}}}));
  EXPECT_EQ(lexicon.lowercaseEntries(), (Entries{{"!!!", {"x"}},
                                                 {"apple", {"a", "2"}},
                                                 {"don\u2019t", {"d", " ", "o"}},
                                                 {"us", {"ʌ", " ", "s"}}}));
  // "!!!" has no key here because nothing is left of it after normalising, though the other two
  // maps keep it.
  EXPECT_EQ(lexicon.normalizedEntries(),
            (Entries{{"apple", {"a", "2"}}, {"don't", {"d", " ", "o"}}, {"us", {"ʌ", " ", "s"}}}));
}

TEST(TtsCustomLexiconTests, BuiltEntriesKeepEveryToken) {
  // The constructor takes tokens as they are: it must not split, trim or drop long, empty or NUL
  // tokens, as parsing text would.
  const std::string longToken = "a" + std::string(200, '\x01') + "\u0301";
  const TtsCustomLexicon::Entries entries{{"none", {}},
                                          {"blank", {"", " ", ""}},
                                          {"long", {longToken, "b"}},
                                          {std::string("nul\0", 4), {std::string(1, '\0')}}};
  const TtsCustomLexicon lexicon(entries);
  EXPECT_EQ(lexicon.entries(), entries);
  // An entry without tokens is found and gives an empty list, which differs from the empty result
  // for an unknown word.
  EXPECT_EQ(lexicon.phonemes("none"), Tokens{});
  EXPECT_EQ(lexicon.phonemes("BLANK"), (Tokens{"", " ", ""}));
  EXPECT_EQ(lexicon.phonemes("Long"), (Tokens{longToken, "b"}));
  EXPECT_EQ(lexicon.phonemes(std::string("nul\0", 4)), Tokens{std::string(1, '\0')});
  // Decomposed and precomposed keys are one: the later in map order stays.
  const TtsCustomLexicon twins(TtsCustomLexicon::Entries{{"caf\u00E9", {"p"}}, {"cafe\u0301", {"d"}}});
  EXPECT_EQ(twins.entries(), (TtsCustomLexicon::Entries{{"caf\u00E9", {"p"}}}));
}

TEST(TtsCustomLexiconTests, ManyEntriesAreAllFound) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    // Every third word starts with a capital, so "WORD0" has to reach "Word0" and "WORD1" has to
    // reach "word1", both through the lower-case map.
    const std::string word = (i % 3 == 0 ? "Word" : "word") + std::to_string(i);
    text += word + " = w " + std::to_string(i) + "\n";
  }
  const auto lexicon = TtsCustomLexicon::parse(text);
  EXPECT_EQ(lexicon.count(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    const std::string digits = std::to_string(i);
    Tokens expected{"w", " "};
    // Phonemes are split into characters, so word 42 is expected to give "w", " ", "4", "2".
    for (const char digit : digits) expected.emplace_back(1, digit);
    EXPECT_EQ(lexicon.phonemes("WORD" + digits), expected) << i;
  }
  EXPECT_FALSE(lexicon.phonemes("word3000"));
}

TEST(TtsCustomLexiconTests, CanonicalWordsWinTheDerivedKeys) {
  const auto lexicon = TtsCustomLexicon::parse("Rose = r1\nROSE = r2\nrose = r3\n");
  // All three words share the key "rose". The one that already equals the key takes it, although
  // "ROSE" and "Rose" sort before it.
  EXPECT_EQ(lexicon.phonemes("rOsE"), (Tokens{"r", "3"}));
  EXPECT_EQ(lexicon.phonemes("ROSE"), (Tokens{"r", "2"}));
}

TEST(TtsCustomLexiconTests, NormalisedForms) {
  EXPECT_EQ(TtsCustomLexicon::normalizeForLookup("Don\u2019t!"), "don't");
  EXPECT_EQ(TtsCustomLexicon::normalizeForLookup("rock-n-roll"), "rocknroll");
  EXPECT_EQ(TtsCustomLexicon::normalizeForLookup("AT&T"), "att");
  EXPECT_EQ(TtsCustomLexicon::normalizeForLookup("!!!"), "");
  EXPECT_EQ(TtsCustomLexicon::normalizeForLookup("Cafe\u0301 2"), "caf\u00E92");
}

TEST(TtsCustomLexiconTests, PrecomposedAndDecomposedKeysAreOne) {
  const auto lexicon = TtsCustomLexicon::parse("caf\u00E9 = k\ncafe\u0301 = f\n");
  EXPECT_EQ(lexicon.count(), 1u);
  EXPECT_EQ(lexicon.phonemes("caf\u00E9"), (Tokens{"f"}));
  EXPECT_EQ(lexicon.phonemes("cafe\u0301"), (Tokens{"f"}));
  // The constructor must compose keys just as parsing does, or lookups would depend on how a
  // lexicon was made.
  const TtsCustomLexicon built(TtsCustomLexicon::Entries{{"cafe\u0301", {"x"}}});
  EXPECT_EQ(built.phonemes("caf\u00E9"), (Tokens{"x"}));
}

TEST(TtsCustomLexiconTests, MergeTakesTheOtherSideAndChangesNeither) {
  const auto a = TtsCustomLexicon::parse("one = a\nboth = a\n");
  const auto b = TtsCustomLexicon::parse("both = b\ntwo = b\n");
  // The argument wins a clash, so the order of the two sides matters: b.merged(a) would keep "a"
  // for "both".
  const auto merged = a.merged(b);
  EXPECT_EQ(merged.count(), 3u);
  EXPECT_EQ(merged.phonemes("both"), (Tokens{"b"}));
  EXPECT_EQ(merged.phonemes("one"), (Tokens{"a"}));
  EXPECT_EQ(a.phonemes("both"), (Tokens{"a"}));
  EXPECT_FALSE(b.phonemes("one"));
}

TEST(TtsCustomLexiconTests, LoadsAUtf8FileAndPassesOnReadErrors) {
  sonmark::testing::TemporaryDirectory folder;
  const auto file = folder.path() / "lexicon.txt";
  // The unnamed stream closes at the end of the statement, so the text is on disk before load
  // reads it.
  std::ofstream(file, std::ios::binary) << "Kestrane = k ɛ s t r eɪ n\n";
  EXPECT_EQ(TtsCustomLexicon::load(file).phonemes("kestrane")->front(), "k");
  EXPECT_THROW(TtsCustomLexicon::load(folder.path() / "missing.txt"), sonmark::ModelFileError);
  // A lone E9 byte is "é" in Latin-1 but not valid UTF-8; the load must fail instead of replacing
  // the byte.
  std::ofstream(folder.path() / "latin1.txt", std::ios::binary) << "caf\xE9 = k\n";
  EXPECT_THROW(TtsCustomLexicon::load(folder.path() / "latin1.txt"), sonmark::ModelFileError);
}
