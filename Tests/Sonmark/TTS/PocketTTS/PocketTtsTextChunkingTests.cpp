/*
 * Checks the text side of PocketTtsSynthesizer, which needs no models: splitting into sentences
 * and clauses, packing them into chunks within a token budget, preparing a chunk for speech and
 * looking up token embeddings. The fixture tokenizer counts one token per ASCII character plus
 * one, so a budget can be worked out from a text's length. chunkText packs whole sentences where
 * they fit and breaks only oversized ones, first at clause marks and then at words.
 */
#include <gtest/gtest.h>

#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fixtures = testing::pockettts;
using Texts = std::vector<std::string>;
using Synth = PocketTtsSynthesizer;

const SentencePieceTokenizer& tokenizer() {
  // Static like the tokenizer and declared before it, so the bytes behind the span stay valid as
  // long as the tokenizer lives.
  static const std::string bytes = fixtures::tokenizerModelBytes();
  static const SentencePieceTokenizer instance(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return instance;
}

// n ASCII characters count n + 1 tokens.
std::string wordsOfLength(int count, int letters) {
  // wordsOfLength(3, 4) gives "aaaa bbbb cccc". The length is count × (letters + 1) - 1, here 14,
  // and the letters start again at a after 26 words.
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text.push_back(' ');
    text.append(static_cast<std::size_t>(letters), static_cast<char>('a' + i % 26));
  }
  return text;
}

std::string repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(PocketTtsChunkingTest, TokenCountsOfTheFixtureTokenizer) {
  EXPECT_EQ(tokenizer().encode("").size(), 0u);
  EXPECT_EQ(tokenizer().encode("ab cd").size(), 6u);
}

TEST(PocketTtsChunkingTest, SplitSentences) {
  struct Case {
    std::string text;
    Texts sentences;
  };
  // A mark ends a sentence even without a space after it, but not between two digits, after a
  // known abbreviation such as "Dr." or after a single capital. So "J. K." stays whole while
  // "e.g." splits. An accent written as a separate code point belongs to its letter: E with two
  // accents is still one capital. Spaces and tabs before a sentence are dropped, but a line break
  // is kept, as in "\nTwo".
  const Case cases[] = {
      {"Ask the dr. or the prof. today.", {"Ask the dr. or the prof. today."}},
      {"He left. She stayed.", {"He left.", "She stayed."}},
      {"Agent J. K. left early. Then rain fell.", {"Agent J. K. left early.", "Then rain fell."}},
      {"Pi is 3.14 today.", {"Pi is 3.14 today."}},
      {"Version 2. Next", {"Version 2.", "Next"}},
      {"a.b", {"a.", "b"}},
      {"Hi!There", {"Hi!", "There"}},
      {"One?\nTwo", {"One?", "\nTwo"}},
      {"  ", {}},
      {"1.1.1.1 end. Next", {"1.1.1.1 end.", "Next"}},
      {repeated("1.1", 20) + ". Next", {repeated("1.1", 20) + ".", "Next"}},
      {"v1.2.3. Go", {"v1.2.3.", "Go"}},
      {"3.5.x", {"3.5.", "x"}},
      {"\tab. cd", {"ab.", "cd"}},
      {" \t Dr. Who. ok", {"Dr. Who.", "ok"}},
      {"\u00A0Dr. x", {"Dr. x"}},
      {"x \u00A0Dr. y", {"x \u00A0Dr.", "y"}},
      {"Mr . Smith. Yes", {"Mr . Smith.", "Yes"}},
      {"DR. no", {"DR. no"}},
      {"Co.Inc. ok", {"Co.Inc.", "ok"}},
      {"e.g. this", {"e.", "g.", "this"}},
      {"J.K. Rowling. Yes", {"J.K.", "Rowling.", "Yes"}},
      {"A. B.", {"A. B."}},
      {"\u00C9. then.", {"\u00C9. then."}},
      {"E\u0301\u0301. x", {"E\u0301\u0301. x"}},
      {"\u0130. ok", {"\u0130. ok"}},
      {"\u2163. x", {"\u2163. x"}},
      {"e\u0301. x", {"e\u0301.", "x"}},
      {"x . . y", {"x .", ".", "y"}},
      {"a  b .c", {"a  b .", "c"}},
      {"..", {".", "."}},
  };
  for (const auto& c : cases) EXPECT_EQ(Synth::splitSentences(c.text), c.sentences) << c.text;
}

TEST(PocketTtsChunkingTest, SplitAtClauseBoundaries) {
  EXPECT_EQ(Synth::splitAtClauseBoundaries("1,000 people, 20 cars"), (Texts{"1,000 people,", "20 cars"}));
  EXPECT_EQ(Synth::splitAtClauseBoundaries("a; b: c,"), (Texts{"a;", "b:", "c,"}));
  // A comma is passed over only with digits on both sides, as in "1,000"; here nothing comes
  // before it.
  EXPECT_EQ(Synth::splitAtClauseBoundaries(",5"), (Texts{",", "5"}));
}

TEST(PocketTtsChunkingTest, ChunkText) {
  // Blank text gives one empty chunk, not an empty list, which is why synthesizing "" still
  // produces frames.
  EXPECT_EQ(Synth::chunkText("", tokenizer(), 50), (Texts{""}));
  EXPECT_EQ(Synth::chunkText("   ", tokenizer(), 50), (Texts{""}));
  EXPECT_EQ(Synth::chunkText("\n", tokenizer(), 50), (Texts{""}));
  EXPECT_EQ(Synth::chunkText(" One. Two.\nThree. ", tokenizer(), 50), (Texts{"One. Two.\nThree."}));

  // A 60-token sentence without clause marks splits at words, each piece within the budget,
  // and the pieces pack with their neighbours.
  const std::string sentence = wordsOfLength(20, 2) + ".";  // 60 characters, 61 tokens
  const auto chunks = Synth::chunkText(sentence + " Ok.", tokenizer(), 50);
  ASSERT_EQ(chunks.size(), 2u);
  for (const auto& chunk : chunks) EXPECT_LE(tokenizer().encode(chunk).size(), 50u) << chunk;
  // Joining the chunks with a space gives the input back, so no word is lost, repeated or moved.
  EXPECT_EQ(chunks[0] + " " + chunks[1], sentence + " Ok.");

  // One 70-token word stays whole.
  const std::string word(69, 'x');
  EXPECT_EQ(Synth::chunkText(word, tokenizer(), 50), (Texts{word}));

  // Clauses that fit go together; a clause too long for the budget splits at words.
  const std::string clauses = wordsOfLength(3, 4) + ", " + wordsOfLength(3, 4) + "; " + wordsOfLength(12, 4) + ".";
  // The first two clauses are 15 characters each, 31 with the space between, so 32 tokens fit in
  // one piece. The last clause has 60 characters, 61 tokens, and needs two, which makes three
  // pieces.
  const auto pieces = Synth::splitOversizedSentence(clauses, tokenizer(), 50);
  for (const auto& piece : pieces) EXPECT_LE(tokenizer().encode(piece).size(), 50u) << piece;
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces.front(), wordsOfLength(3, 4) + ", " + wordsOfLength(3, 4) + ";");
}

TEST(PocketTtsChunkingTest, NormalizeText) {
  struct Case {
    std::string text;
    std::string normalized;
    int framesAfterEos;
  };
  const std::string pad(8, ' ');
  // Texts of one or two words get eight spaces in front and 3 frames after the end of speech;
  // those of five get no padding and 1 frame. Only the last comma or semicolon gives way to the
  // full stop, so "end, ;" keeps its comma. Capitalizing can lengthen the text, as ß becomes SS.
  const Case cases[] = {
      {"hello world", pad + "Hello world.", 3},
      {"this is a longer sentence", "This is a longer sentence.", 1},
      {"Wait,", pad + "Wait.", 3},
      {"Really?", pad + "Really?", 3},
      {" many  spaced\twords\n here too \n", "Many spaced words here too.", 1},
      {"", pad, 3},
      {"42 is the final answer", "42 is the final answer.", 1},
      {"\"quoted\" text", pad + "\"quoted\" text.", 3},
      {"ßtraße ok", pad + "SStraße ok.", 3},
      {"end, ;", pad + "End,.", 3},
  };
  for (const auto& c : cases) {
    const auto result = Synth::normalizeText(c.text);
    EXPECT_EQ(result.text, c.normalized) << c.text;
    EXPECT_EQ(result.framesAfterEos, c.framesAfterEos) << c.text;
  }
}

TEST(PocketTtsChunkingTest, EmbedTokensClampsOutOfRangeIds) {
  testing::ScopedLogCapture log;
  PocketTtsConstantsBundle bundle;
  bundle.textEmbedTable.assign(std::size_t{4001} * 1024, 0.0f);
  // The first value of each row is its own index, so rows[i][0] tells which row was picked: 4001
  // is one past the end and gives row 4000, and -1 gives row 0.
  for (std::size_t row = 0; row < 4001; ++row) bundle.textEmbedTable[row * 1024] = static_cast<float>(row);
  const auto rows = Synth::embedTokens({4001, -1, 17}, bundle);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], 4000.0f);
  EXPECT_EQ(rows[1][0], 0.0f);
  EXPECT_EQ(rows[2][0], 17.0f);
  EXPECT_EQ(rows[2].size(), 1024u);
  EXPECT_TRUE(log.sink().contains("Token ID 4001 out of range [0, 4001), clamping"));
  EXPECT_TRUE(log.sink().contains("Token ID -1 out of range [0, 4001), clamping"));
  EXPECT_TRUE(Synth::embedTokens({}, bundle).empty());
}

}  // namespace
}  // namespace sonmark
