/*
 * Checks how text becomes phoneme chunks for Kokoro, one stage at a time: cleaning and splitting
 * text, resolving a word to tokens, then packing tokens into chunks under a budget. The first test
 * calls the static helpers directly, while the two fixtures hold small lexicons and a token
 * vocabulary that a test may edit before it calls the chunker. Token lists are sized so that
 * budgets can be added up by hand. Many checks count captured log lines, so a test clears the log
 * between steps when an earlier call could add to the count.
 */
#include <gtest/gtest.h>

#include "Sonmark/TTS/Kokoro/KokoroChunker.h"
#include "Sonmark/TTS/Kokoro/KokoroTestSupport.h"
#include "Sonmark/TTS/TextFrontEnd/TtsCustomLexicon.h"
#include "Support/Fixtures/TTS/G2PFixtures.h"

namespace {

using namespace sonmark;
using namespace sonmark::testing;
using Tokens = std::vector<std::string>;
using Atom = KokoroChunker::AtomToken;
using Kind = KokoroChunker::AtomKind;

// Segmentation

TEST(KokoroSegmentationTests, Steps) {
  // A run of newlines becomes one space, not one space per newline.
  EXPECT_EQ(KokoroChunker::collapseNewlines("line one\n\nline two"), "line one line two");
  // Spaces beside a newline are kept, so space, newline, space gives three spaces.
  EXPECT_EQ(KokoroChunker::collapseNewlines("a \n b"), "a   b");
  // CR LF counts as one break, and the Unicode line separator U+2028 is a break too.
  EXPECT_EQ(KokoroChunker::collapseNewlines("a\r\nb\u2028c"), "a b c");
  // Breaks at the ends leave no space behind, so text made only of newlines comes back empty.
  EXPECT_EQ(KokoroChunker::collapseNewlines("\n\n"), "");
  // Double spaces, a tab and a combining accent must all survive: only line breaks are rewritten.
  const std::string plain = "no breaks,  here\t\u00e9\u0301";
  EXPECT_EQ(KokoroChunker::collapseNewlines(plain), plain);

  // Blank text comes back as one untrimmed sentence, unlike real sentences, which lose their outer
  // spaces. Callers therefore can't take a non-empty list as a sign that there is something to
  // say.
  EXPECT_EQ(KokoroChunker::splitIntoSentences("   ").first, (std::vector<std::string>{"   "}));
  EXPECT_EQ(KokoroChunker::splitIntoSentences(" Hello there.  How are you? ").first,
            (std::vector<std::string>{"Hello there.", "How are you?"}));
  EXPECT_EQ(KokoroChunker::splitIntoSentences("Hello there.").second, "en");
  // The period of "Mr." doesn't end a sentence even though a capital letter follows it.
  EXPECT_EQ(KokoroChunker::splitIntoSentences("Mr. Smith arrived. He sat.").first,
            (std::vector<std::string>{"Mr. Smith arrived.", "He sat."}));

  struct Split {
    const char* text;
    std::vector<std::string> pieces;
  };
  // A comma, semicolon or colon stays on the piece it closes and the space after it is dropped. A
  // period is no split point here, and empty text gives no pieces rather than one empty piece.
  for (const Split& c : std::vector<Split>{{"one, two; three", {"one,", "two;", "three"}},
                                           {"Wait: now", {"Wait:", "now"}},
                                           {"no marks here. at all", {"no marks here. at all"}},
                                           {"", {}}}) {
    EXPECT_EQ(KokoroChunker::splitByPunctuation(c.text), c.pieces) << c.text;
  }

  struct Atoms {
    const char* text;
    std::vector<Atom> atoms;
  };
  // The curly apostrophe is straightened and stays inside its word, even at the front. "#" holds
  // on to "C" and digits to letters, but a hyphen is a mark that parts two words.
  const std::vector<Atoms> atoms = {
      {"Don\u2019t stop!", {{"Don't", Kind::word}, {"stop", Kind::word}, {"!", Kind::punctuation}}},
      {"C# is fun", {{"C#", Kind::word}, {"is", Kind::word}, {"fun", Kind::word}}},
      {"(a)", {{"(", Kind::punctuation}, {"a", Kind::word}, {")", Kind::punctuation}}},
      {"   ", {}},
      {"mp3", {{"mp3", Kind::word}}},
      {"well-known", {{"well", Kind::word}, {"-", Kind::punctuation}, {"known", Kind::word}}},
      {"\u2019tis", {{"'tis", Kind::word}}},
  };
  for (const auto& c : atoms) EXPECT_EQ(KokoroChunker::tokenizeAtoms(c.text), c.atoms) << c.text;
}

// Resolution

class KokoroResolutionTest : public KokoroTest {
 protected:
  KokoroResolutionTest() {
    // Base words only: each inflected form in the tests has to be built from these by a suffix
    // rule. "zzz" exists for its token "Q", which is taken out of the vocabulary below.
    lexicon = {{"cat", {"k", "\u00E6", "t"}},         {"box", {"b", "\u0251", "k", "s"}},
               {"city", {"s", "\u026A", "t", "i"}},   {"dog", {"d", "\u0254", "g"}},
               {"want", {"w", "\u0251", "n", "t"}},   {"wait", {"w", "A", "t"}},
               {"walk", {"w", "\u0254", "k"}},        {"bake", {"b", "A", "k"}},
               {"get", {"g", "\u025B", "t"}},         {"make", {"m", "A", "k"}},
               {"picnic", {"p", "\u026A", "k", "n", "\u026A", "k"}},
               {"doe", {"d", "o"}},                   {"forty", {"f", "\u0254", "r", "t", "i"}},
               {"two", {"t", "u"}},                   {"nice", {"n", "a", "\u026A", "s"}},
               {"zzz", {"Q"}}};
    caseSensitive = {{"Nice", {"n", "i", "s"}}};
    for (const auto& [word, tokens] : lexicon) allowed.insert(tokens.begin(), tokens.end());
    allowed.erase("Q");
    // Sounds that the suffix rules, letter names and models add, plus the space that joins the
    // words of a spelled number. Tokens outside this set count as unknown.
    for (const char* token : {"s", "z", "\u1D7B", "d", "t", "\u027E", "\u026A", "\u014B", " ", "b", "i", "h", "l", "o", "a"}) {
      allowed.insert(token);
    }
  }
  // Passes the word as written beside its normalized form, since case can matter: "Nice" and
  // "nice" have different entries. The resolution is built anew on each call, so edits to the
  // lexicons between calls take effect, while "missing" gathers words over the whole test.
  std::optional<Tokens> resolve(const std::string& word, std::optional<MultilingualG2PLanguage> language = std::nullopt) {
    const KokoroChunker::Resolution resolution{lexicon, caseSensitive, allowed, language};
    return KokoroChunker::resolvePhonemes(word, KokoroChunker::normalize(word), resolution, missing);
  }
  // Counts how often resolution got as far as the G2P model. Zero proves that a word was settled
  // before that step, whether it was found or given up.
  std::size_t modelAsks() { return linesContaining("G2P unavailable in CI, returning nil for word: "); }

  KokoroChunker::Lexicon lexicon;
  KokoroChunker::Lexicon caseSensitive;
  KokoroChunker::Allowed allowed;
  std::set<std::string> missing;
  // With CI set, a word that needs an absent model is logged and stays unresolved instead of
  // throwing.
  ScopedEnv inCI{"CI", "1"};
};

TEST_F(KokoroResolutionTest, LexiconAndSuffixRules) {
  struct Case {
    const char* word;
    Tokens tokens;
  };
  // The ending follows the last sound of the base: "s" after the t of "cat", "z" after the g of
  // "dog", an extra vowel after the s of "box". A final t turns into a flap after a vowel, as in
  // "waited" and "getting", but not after the n of "want". Spelling is undone to find the base:
  // "cities" from "city", "baked" from "bake", "getting" from "get", "picnicking" from "picnic".
  const std::vector<Case> cases = {
      {"cats", {"k", "\u00E6", "t", "s"}},
      {"boxes", {"b", "\u0251", "k", "s", "\u1D7B", "z"}},
      {"cities", {"s", "\u026A", "t", "i", "z"}},
      {"dog's", {"d", "\u0254", "g", "z"}},
      {"wanted", {"w", "\u0251", "n", "t", "\u1D7B", "d"}},
      {"waited", {"w", "A", "\u027E", "\u1D7B", "d"}},
      {"walked", {"w", "\u0254", "k", "t"}},
      {"baked", {"b", "A", "k", "t"}},
      {"getting", {"g", "\u025B", "\u027E", "\u026A", "\u014B"}},
      {"making", {"m", "A", "k", "\u026A", "\u014B"}},
      {"picnicking", {"p", "\u026A", "k", "n", "\u026A", "k", "\u026A", "\u014B"}},
      {"doing", {"d", "o", "\u026A", "\u014B"}},
      {"Nice", {"n", "i", "s"}},
      {"nice", {"n", "a", "\u026A", "s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.word), c.tokens) << c.word;
  EXPECT_EQ(modelAsks(), 0u);
  EXPECT_TRUE(missing.empty());

  // "doing" tries only "doe", never "do".
  lexicon.erase("doe");
  // The obvious base is now present, so a lookup that fell back to it would succeed and fail the
  // check.
  lexicon["do"] = {"d", "u"};
  EXPECT_EQ(resolve("doing"), std::nullopt);
  // An entry of unknown tokens is missing at once: no model is asked.
  log.sink().clear();
  EXPECT_EQ(resolve("zzz"), std::nullopt);
  EXPECT_EQ(modelAsks(), 0u);
  EXPECT_TRUE(missing.count("zzz"));
}

TEST_F(KokoroResolutionTest, WithoutModelsNumbersAreSpelledAndLettersNamed) {
  EXPECT_EQ(resolve("b"), (Tokens{"b", "i"}));
  // The number is spelled as "forty two" and each word looked up, with a space token between them.
  EXPECT_EQ(resolve("42"), (Tokens{"f", "\u0254", "r", "t", "i", " ", "t", "u"}));
  // Twenty digits, a value above the largest signed 64-bit integer: it is left unresolved, not cut
  // short or wrapped.
  EXPECT_EQ(resolve("12345678901234567890"), std::nullopt);
  EXPECT_EQ(KokoroChunker::spelledOutTokens("12345678901234567890"), std::nullopt);
  EXPECT_EQ(KokoroChunker::spelledOutTokens("1905"),
            (std::vector<std::string>{"one", "thousand", "nine", "hundred", "five"}));
  // These are the Arabic-Indic digits for 42; only the ASCII form is spelled out.
  EXPECT_EQ(KokoroChunker::spelledOutTokens("\u0664\u0662"), std::nullopt);
  // One unknown word spoils the whole number: no partial "forty" is returned, and the number as
  // written is what gets recorded as missing.
  lexicon.erase("two");
  missing.clear();
  EXPECT_EQ(resolve("42"), std::nullopt);
  EXPECT_TRUE(missing.count("42"));
}

TEST_F(KokoroResolutionTest, ModelsWhenAvailable) {
  // With model files in place, words absent from the lexicon resolve even though CI is set.
  // Passing a language sends the word to the multilingual model.
  g2p::writeEnglish(kokoroFolder());
  g2p::writeMultilingual(kokoroFolder());
  allowed.insert({"\u00E6", "b"});
  EXPECT_EQ(resolve("tab"), (Tokens{"t", "\u00E6", "b"}));
  EXPECT_EQ(resolve("hola", MultilingualG2PLanguage::spanish), (Tokens{"h", "o", "l", "a"}));
}

TEST_F(KokoroResolutionTest, OverridesAndEndings) {
  TtsPhoneticOverride phonetic;
  // The single token isn't in the vocabulary, so the same sounds split into scalars are used
  // instead.
  phonetic.tokens = {"k\u00E6t"};
  phonetic.scalarTokens = {"k", "\u00E6", "t"};
  EXPECT_EQ(KokoroChunker::resolveOverride(phonetic, allowed), (Tokens{"k", "\u00E6", "t"}));
  // The scalar tokens are still set from above, yet the result is just "k": one valid token is
  // enough to keep the main list, with its unknown tokens dropped.
  phonetic.tokens = {"k", "%"};
  EXPECT_EQ(KokoroChunker::resolveOverride(phonetic, allowed), (Tokens{"k"}));
  // The reset also empties the scalar tokens, so nothing is left to fall back on.
  phonetic = {};
  phonetic.tokens = {"%"};
  EXPECT_TRUE(KokoroChunker::resolveOverride(phonetic, allowed).empty());
  // Nothing reads past an empty list or an empty last token.
  EXPECT_TRUE(KokoroChunker::appendSSuffix({}).empty());
  EXPECT_EQ(KokoroChunker::appendEdSuffix({"a", ""}), (Tokens{"a", ""}));
  // The t has no sound before it, so it isn't flapped as it is in "getting".
  EXPECT_EQ(KokoroChunker::appendIngSuffix({"t"}), (Tokens{"t", "\u026A", "\u014B"}));
}

// Packing

class KokoroPackingTest : public KokoroTest {
 protected:
  KokoroPackingTest() {
    // With a closing period these come to 20, 30 and 100 tokens, which keeps the sums in the tests
    // easy. A space between two words costs one token more.
    lexicon = {{"hi", {"h"}}, {"yo", {"j"}}, {"twenty", Tokens(19, "a")}, {"thirty", Tokens(29, "a")},
               {"hundred", Tokens(99, "a")}};
    allowed = {"h", "j", "a", " ", ",", ".", ")", "!", "n", "o"};
  }
  // The default target of 124 leaves a capacity of 110 tokens; the tests also use 40 for 26, 20
  // for 6 and 10 for 1.
  std::vector<TextChunk> chunk(const std::string& text, int targetTokens = 124,
                               std::vector<TtsPhoneticOverride> overrides = {}) {
    // The custom lexicon is handed over as a pointer into the fixture, or null until a test sets
    // it.
    return KokoroChunker::chunk(text, {lexicon, caseSensitive, custom ? &*custom : nullptr, targetTokens, false,
                                       allowed, std::move(overrides), std::nullopt});
  }
  static TtsPhoneticOverride phonetic(std::int64_t index, const std::string& word, Tokens tokens) {
    TtsPhoneticOverride result;
    result.wordIndex = index;
    result.word = word;
    result.tokens = std::move(tokens);
    return result;
  }
  static std::vector<Tokens> phonemes(const std::vector<TextChunk>& chunks) {
    std::vector<Tokens> result;
    for (const auto& chunk : chunks) result.push_back(chunk.phonemes);
    return result;
  }

  KokoroChunker::Lexicon lexicon;
  KokoroChunker::Lexicon caseSensitive;
  KokoroChunker::Allowed allowed;
  std::optional<TtsCustomLexicon> custom;
  ScopedEnv inCI{"CI", "1"};
};

TEST_F(KokoroPackingTest, Budgets) {
  // Fourteen tokens are held back from the target, and one more when the flag is set. The result
  // doesn't drop below 1: a target of 10 would otherwise give -4.
  EXPECT_EQ(KokoroChunker::capacity(124, false), 110);
  EXPECT_EQ(KokoroChunker::capacity(124, true), 109);
  EXPECT_EQ(KokoroChunker::capacity(10, false), 1);
  // The threshold follows the capacity up to a ceiling of 242.
  EXPECT_EQ(KokoroChunker::mergeThreshold(500), 242);
  EXPECT_EQ(KokoroChunker::mergeThreshold(1), 1);
  // Capacity 1: every word and kept mark is a chunk of its own.
  EXPECT_EQ(phonemes(chunk("hi yo.", 10)), (std::vector<Tokens>{{"h"}, {"j"}, {"."}}));
}

TEST_F(KokoroPackingTest, ShortSentencesMerge) {
  // 20 + 30 = 50 tokens fit under 110, and the third sentence would make 150, so it starts a new
  // segment. No space token follows a period, hence 50 and not 51.
  const auto chunks = chunk("Twenty. Thirty. Hundred.");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "Twenty. Thirty.");
  EXPECT_EQ(chunks[0].phonemes.size(), 50u);
  EXPECT_EQ(chunks[1].text, "Hundred.");
  EXPECT_EQ(linesContaining("Merged short sentences into 2 segments (threshold=110 tokens)"), 1u);
}

TEST_F(KokoroPackingTest, ShortSentencesMergeByTheCountOfTheJoinedText) {
  struct Case {
    const char* name;
    std::vector<std::string> sentences;
    int capacity;
    std::vector<std::string> merged;
  };
  const std::string smile = "\U0001F642\u3002";  // no token: an emoji word and a mark the vocabulary lacks
  std::string smiles = smile;
  for (int i = 1; i < 300; ++i) smiles += " " + smile;
  // A sentence joins the current one while the count of the joined text is at most the threshold.
  // Five times "twenty" is 5 * 19 + 4 spaces = 99, and a sixth would make 119. The limit itself
  // still fits: "twenty., twenty" is 19 + 2 + 19 = 40. Counts can't simply be added up, because a
  // join may change the words.
  const std::vector<Case> cases = {
      {"sentences without tokens", std::vector<std::string>(300, smile), 110, {smiles}},
      {"threshold reached", std::vector<std::string>(6, "twenty"), 110,
       {"twenty twenty twenty twenty twenty", "twenty"}},
      {"pairs", std::vector<std::string>(6, "twenty"), 40, {"twenty twenty", "twenty twenty", "twenty twenty"}},
      {"long sentence alone", {"twenty", "thirty", "hundred", "hi"}, 110, {"twenty thirty", "hundred hi"}},
      {"above the threshold", {"yo", "hundred hundred hundred", "yo", "yo"}, 110,
       {"yo", "hundred hundred hundred", "yo yo"}},
      {"blank sentences", {"  ", "hi", "   ", "yo"}, 110, {"hi yo"}},
      // Joined without a space, "twenty'yo" is one word without phonemes: 19 tokens, not 41.
      {"apostrophe joins the words", {"twenty", "twenty", "'yo"}, 40, {"twenty twenty'yo"}},
      {"apostrophe chain", {"hi", "'yo", "'yo", "twenty"}, 110, {"hi'yo'yo twenty"}},
      {"suffix across the join", {"hi", "'s yo", "'s"}, 110, {"hi's yo's"}},
      {"marks take no space", {"twenty.", ", twenty", ". hi"}, 40, {"twenty., twenty", ". hi"}},
      {"comma over the threshold", {"twenty twenty twenty twenty twenty hi", ",", "yo"}, 40,
       {"twenty twenty twenty twenty twenty hi", ", yo"}},
      {"prepended mark", {"hi\u0600", "yo"}, 110, {"hi\u0600 yo"}},
  };
  const KokoroChunker::Resolution resolution{lexicon, caseSensitive, allowed, std::nullopt};
  for (const auto& c : cases) {
    EXPECT_EQ(KokoroChunker::mergeShortSentences(c.sentences, resolution, nullptr, c.capacity), c.merged) << c.name;
  }
}

TEST_F(KokoroPackingTest, SpacesMarksAndLongWords) {
  EXPECT_EQ(phonemes(chunk("hi yo")), (std::vector<Tokens>{{"h", " ", "j"}}));
  // The comma stands in for the space: no space token goes before or after it.
  EXPECT_EQ(phonemes(chunk("hi, yo")), (std::vector<Tokens>{{"h", ",", "j"}}));
  // Capacity 6: the long word stands alone, over capacity and whole.
  const auto chunks = chunk("hi hundred yo", 20);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"h"}));
  EXPECT_EQ(chunks[1].phonemes.size(), 99u);
  EXPECT_EQ(chunks[2].phonemes, (Tokens{"j"}));
  EXPECT_EQ(chunks[2].words, (std::vector<std::string>{"yo"}));
}

TEST_F(KokoroPackingTest, PreSplitWarnsOnlyWhenAPieceAloneIsTooLong) {
  // Only the log matters here. The second sentence is over capacity, and its last piece,
  // "hundred.", is 100 tokens against 6, so splitting at the comma can't help. The index in the
  // message counts segments from zero.
  chunk("Hi. Yo hi, hundred.", 20);
  EXPECT_EQ(linesContaining("segmentsByPeriodsSplit[1]: no punctuation-based split within capacity; deferring to chunk builder"),
            1u);
  log.sink().clear();
  // There is no mark to split at, and the two words are parted without a warning.
  const auto chunks = chunk("hundred hundred", 20);
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(linesContaining("segmentsByPeriodsSplit["), 0u);
  log.sink().clear();
  // Twelve tokens in all, but each side of the comma is exactly 6, so the split succeeds quietly.
  const auto split = chunk("hi yo hi, yo hi yo.", 20);
  EXPECT_EQ(linesContaining("segmentsByPeriodsSplit["), 0u);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].text, "hi yo hi,");
}

TEST_F(KokoroPackingTest, PreSplitCarriesPiecesWithoutTokens) {
  struct Case {
    std::string text;
    std::vector<std::string> chunks;
  };
  // Capacity 26; ";" and the emoji carry no token.
  const std::vector<Case> cases = {
      {"twenty; \U0001F642; \U0001F642; hi, yo, twenty.", {"twenty hi, yo,", "twenty."}},
      {"thirty; \U0001F642; \U0001F642; \U0001F642; thirty; hi.", {"thirty", "thirty", "hi."}},
      {"hi; twenty, \U0001F642; \U0001F642, hundred, yo 's.", {"hi twenty,,", "hundred", ", yo."}},
      {"twenty twenty; 'yo, hi; twenty.", {"twenty", "twenty", ", hi twenty."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (const auto& built : chunk(c.text, 40)) texts.push_back(built.text);
    EXPECT_EQ(texts, c.chunks) << c.text;
  }
}

TEST_F(KokoroPackingTest, UnknownMarksDisappear) {
  // The hyphen isn't in the vocabulary, so it vanishes from phonemes, atoms and text alike, and
  // one space is left between the words, not two.
  const auto chunks = chunk("hi - yo");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"h", " ", "j"}));
  EXPECT_EQ(chunks[0].atoms, (std::vector<std::string>{"hi", "yo"}));
  EXPECT_EQ(chunks[0].text, "hi yo");
  EXPECT_TRUE(chunk("- - -").empty());
}

TEST_F(KokoroPackingTest, Overrides) {
  // The second override for word 0 is stale at word 1.
  auto chunks = chunk("hi yo", 124, {phonetic(0, "hi", {"o"}), phonetic(0, "hi", {"n"})});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"o", " ", "j"}));
  EXPECT_EQ(linesContaining("Skipping stale phonetic override for word: hi (index 0)"), 1u);
  log.sink().clear();
  // The text ends before another word comes, so the second override is reported as unused rather
  // than stale.
  chunk("hi", 124, {phonetic(0, "hi", {"o"}), phonetic(0, "hi", {"n"})});
  EXPECT_EQ(linesContaining("Unused phonetic overrides for words: hi"), 1u);
  // Unknown tokens: warned, consumed, and the lexicon speaks.
  log.sink().clear();
  // Index 7 lies past the last word, so that override is never reached.
  chunks = chunk("hi yo", 124, {phonetic(1, "yo", {"%"}), phonetic(7, "gone", {"o"})});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"h", " ", "j"}));
  EXPECT_EQ(linesContaining("Phonetic override for word index 1 (word: yo) produced no valid tokens; falling back to lexicon"),
            1u);
  EXPECT_EQ(linesContaining("Unused phonetic overrides for words: gone"), 1u);
  // A word that normalises to nothing still counts; indices run across segments.
  chunks = chunk("# hi. Twenty. Hundred. yo", 124, {phonetic(1, "hi", {"o"}), phonetic(4, "yo", {"n"})});
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().phonemes.front(), "o");
  EXPECT_EQ(chunks.back().phonemes.back(), "n");
}

TEST_F(KokoroPackingTest, CustomLexicon) {
  // None of the characters for "hi" is in the vocabulary, so that word falls back to the plain
  // lexicon, while "yo" takes the custom "n", "o" over its own "j".
  custom = TtsCustomLexicon::parse("hi = 1234567890%&#\nyo = no\n");
  log.sink().clear();
  const auto chunks = chunk("hi yo hi. Hi.");
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"h", " ", "n", "o", " ", "h", ".", "h", "."}));
  // Logged once although "hi" occurs twice, and the list stops after twelve tokens, leaving out
  // "#". "Hi" is a different spelling and gets a warning of its own.
  EXPECT_EQ(linesContaining("Custom lexicon entry for 'hi' has no tokens in Kokoro vocabulary (first invalid: 1 2 3 4 5 6 7 "
                            "8 9 0 % &). Ensure your custom phonemes match the Kokoro vocabulary."),
            1u);
  EXPECT_EQ(linesContaining("Custom lexicon entry for 'Hi'"), 1u);
}

TEST_F(KokoroPackingTest, ChunkText) {
  // Without this the closing quote would be dropped as an unknown mark. Chunk text is rebuilt from
  // atoms, so closing marks must attach to the word before them for it to match the input.
  allowed.insert("\u201D");
  const auto chunks = chunk("hi, yo) hi\u201D yo.");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "hi, yo) hi\u201D yo.");
  EXPECT_TRUE(chunk(" \n\t ").empty());
  // Covers both calls: neither ordinary text nor blank text may log anything.
  EXPECT_TRUE(log.sink().messages().empty());
}

TEST_F(KokoroPackingTest, ModelErrorsEndTheCall) {
  // Overrides the fixture's CI setting, so the absent model is now an error. It leaves the chunker
  // as an exception, and the caller gets no chunk for "hi" either, although that word resolves.
  ScopedEnv outsideCI("CI", std::nullopt);
  EXPECT_THROW(chunk("hi stranger"), G2PModel::G2PModelError);
}

}  // namespace
