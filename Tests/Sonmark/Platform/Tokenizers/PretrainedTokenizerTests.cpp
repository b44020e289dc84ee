/*
 * Loads small tokenizer definitions through PretrainedTokenizer and compares ids, decoded text and
 * error messages with fixed values. Builder functions return JSON for BPE, WordPiece and Unigram
 * models, and make() serialises it, so in-memory cases pass through the real parser too. Encoding
 * goes from added-token matching through normalizer, pre-tokenizer and model to the
 * post-processor; decoding takes ids back through the decoder. Where one stage is under test, a
 * tiny word-level vocabulary makes its result visible. Load failures are turned into strings so
 * that their exact wording can be compared.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizer.h"
#include "Support/TestEnvironment.h"

using sonmark::PretrainedTokenizer;
using sonmark::PretrainedTokenizerError;
using Json = nlohmann::json;
using Ids = std::vector<std::int64_t>;

namespace {

const std::string kBoundary = "\xE2\x96\x81";  // U+2581

std::shared_ptr<const PretrainedTokenizer> make(const Json& tokenizer, const Json& config = Json::object(),
                                                bool strict = true) {
  return PretrainedTokenizer::fromJson(tokenizer.dump(), config.dump(), {strict});
}

// Returns the message of a failed load, or an empty string when loading succeeds, so an unexpected
// success shows up as a mismatch. Exceptions of other types pass through to the test.
std::string loadError(const Json& tokenizer, const Json& config = Json::object(), bool strict = true) {
  try {
    make(tokenizer, config, strict);
  } catch (const PretrainedTokenizerError& error) {
    return error.what();
  }
  return "";
}

// normalized is the opposite of special here: a special token is matched against the raw text, an
// ordinary one against the normalized text.
Json addedToken(std::int64_t id, const std::string& content, bool special = true) {
  return {{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", !special}, {"special", special}};
}

// GPT-2 style: byte-level pre-tokenizer, merges and decoder.
Json byteLevelBpe() {
  // The merge order is the rank. "hello" goes h e l l o, he l l o, he ll o, hell o, hello, which
  // is id 11. The bytes C4 A0 spell U+0120, the byte-level form of a space, so " world" ends as id
  // 16. The last two vocabulary entries are the byte-level forms of C3 and A9, the two UTF-8 bytes
  // of é.
  return {
      {"version", "1.0"},
      {"added_tokens", Json::array({addedToken(17, "<|endoftext|>")})},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", "$A <|endoftext|>"},
        {"special_tokens", {{"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {17}}, {"tokens", {"<|endoftext|>"}}}}}}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"vocab",
         {{"h", 0}, {"e", 1}, {"l", 2}, {"o", 3}, {"\xC4\xA0", 4}, {"w", 5}, {"r", 6}, {"d", 7}, {"he", 8},
          {"ll", 9}, {"hell", 10}, {"hello", 11}, {"\xC4\xA0w", 12}, {"or", 13}, {"\xC4\xA0wor", 14},
          {"ld", 15}, {"\xC4\xA0world", 16}, {"<|endoftext|>", 17}, {"\xC3\x83", 18}, {"\xC2\xA9", 19}}},
        {"merges", {"h e", "l l", "he ll", "hell o", "\xC4\xA0 w", "o r", "\xC4\xA0w or", "l d", "\xC4\xA0wor ld"}}}}};
}

// BERT style: normalizer, pre-tokenizer, WordPiece, [CLS] … [SEP].
Json wordPiece() {
  // strip_accents is null, which leaves the choice to lowercase; as that is true, accents are
  // stripped and "wörld" can match "world". The "##" entries match only inside a word, so
  // "unaffable" becomes un, ##aff, ##able.
  return {
      {"added_tokens",
       {addedToken(0, "[PAD]"), addedToken(1, "[UNK]"), addedToken(2, "[CLS]"), addedToken(3, "[SEP]")}},
      {"normalizer",
       {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
        {"strip_accents", nullptr}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single",
         {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
        {"pair", nullptr},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab",
         {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"un", 4}, {"##aff", 5}, {"##able", 6},
          {"hello", 7}, {",", 8}, {"!", 9}, {"world", 10}}}}}};
}

// SentencePiece style: Metaspace, Unigram, "$A </s>".
Json unigram() {
  const std::string b = kBoundary;
  Json vocab = Json::array();
  // A Unigram piece has no written id; its position in this list is its id. Reordering or
  // inserting entries therefore changes the ids expected by the tests: the marker alone is 3,
  // marker plus "hello" is 6 and marker plus "world" is 11.
  for (const auto& [piece, score] : std::vector<std::pair<std::string, double>>{
           {"<unk>", 0.0}, {"<s>", 0.0}, {"</s>", 0.0}, {b, -2.0}, {b + "he", -3.0}, {"llo", -3.0},
           {b + "hello", -4.0}, {"h", -5.0}, {"e", -5.0}, {"l", -5.0}, {"o", -5.0}, {b + "world", -4.5},
           {b + "w", -3.0}, {"orld", -3.0}}) {
    vocab.push_back(Json::array({piece, score}));
  }
  return {
      {"added_tokens", {addedToken(0, "<unk>"), addedToken(1, "<s>"), addedToken(2, "</s>")}},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", b}, {"prepend_scheme", "always"}, {"split", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", {{"type", "Metaspace"}, {"replacement", b}, {"prepend_scheme", "always"}, {"split", true}}},
      {"model",
       {{"type", "Unigram"},
        {"unk_id", 0},
        {"byte_fallback", false},
        {"vocab", vocab}}}};
}

// A word-level model whose vocabulary holds the pieces a pre-tokenizer is expected to make;
// decoding without a decoder joins the pieces with spaces, which shows the split.
std::string piecesOf(const Json& preTokenizer, const std::string& text, const std::vector<std::string>& pieces) {
  // A piece missing from the list encodes to <unk> and appears as such in the result, so a wrong
  // split cannot pass unnoticed.
  Json vocab = {{"<unk>", 0}};
  // Since C++17 the right side of an assignment is evaluated first, so size() is read before the
  // new key exists and the first piece gets id 1. Pieces must be distinct: "a", "a", "b" would
  // give both a and b the id 2.
  for (const auto& piece : pieces) vocab[piece] = vocab.size();
  const auto tokenizer = make({{"pre_tokenizer", preTokenizer},
                               {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}}}});
  return tokenizer->decode(tokenizer->encode(text));
}

TEST(PretrainedTokenizerTests, EncodesAndDecodesEachModelKind) {
  struct Case {
    const char* name;
    Json tokenizer;
    std::string text;
    Ids plain;
    Ids withSpecial;
    std::string decoded;  // of `withSpecial`, special tokens skipped
  };
  // Unigram picks the segmentation with the highest score sum: marker plus "hello" scores -4,
  // while marker plus "he" and then "llo" scores -6. For "hellx" the best start is marker plus
  // "he", then l, l and the unknown id, giving 4, 9, 9, 0. In "xyz" the three unknown characters
  // share a single 0 after the marker. BPE without an unknown token drops the x of "hex" instead.
  const std::vector<Case> cases = {
      {"BPE merges by rank", byteLevelBpe(), "hello world", {11, 16}, {11, 16, 17}, "hello world"},
      {"BPE drops characters without a token", byteLevelBpe(), "hex", {8}, {8, 17}, "he"},
      {"byte-level maps UTF-8 bytes", byteLevelBpe(), "\xC3\xA9", {18, 19}, {18, 19, 17}, "\xC3\xA9"},
      {"WordPiece with BERT normalizing", wordPiece(), "Hello, UNAFFABLE w\xC3\xB6rld!",
       {7, 8, 4, 5, 6, 10, 9}, {2, 7, 8, 4, 5, 6, 10, 9, 3}, "hello, unaffable world!"},
      {"WordPiece unknown word", wordPiece(), "hello xyz", {7, 1}, {2, 7, 1, 3}, "hello"},
      {"Unigram best segmentation", unigram(), "hello world", {6, 11}, {6, 11, 2}, "hello world"},
      {"Unigram unknown character", unigram(), "hellx", {4, 9, 9, 0}, {4, 9, 9, 0, 2}, "hell"},
      {"Unigram fuses unknown runs", unigram(), "xyz", {3, 0}, {3, 0, 2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tokenizer = make(c.tokenizer);
    // The flag only controls the post-processor's template; the ids of the text itself stay the
    // same in both calls.
    EXPECT_EQ(tokenizer->encode(c.text, false), c.plain);
    EXPECT_EQ(tokenizer->encode(c.text, true), c.withSpecial);
    EXPECT_EQ(tokenizer->decode(c.withSpecial, true), c.decoded);
  }
}

TEST(PretrainedTokenizerTests, AddedTokensStayWholeAndSpecialOnesCanBeSkipped) {
  const auto bpe = make(byteLevelBpe());
  // The text is cut at the added token before the model sees it, so "hello" and " world" are
  // merged separately and nothing joins across the boundary.
  EXPECT_EQ(bpe->encode("hello<|endoftext|> world", false), (Ids{11, 17, 16}));
  EXPECT_EQ(bpe->decode(Ids{11, 17, 16}), "hello<|endoftext|> world");
  EXPECT_EQ(bpe->decode(Ids{11, 17, 16}, true), "hello world");
  EXPECT_TRUE(bpe->isSpecialToken(17));
  EXPECT_EQ(bpe->tokenToId("<|endoftext|>"), 17);
  EXPECT_EQ(bpe->idToToken(11), "hello");
  EXPECT_EQ(bpe->idToToken(99), std::nullopt);

  const auto bert = make(wordPiece());
  // Special tokens written in the text are found even with the flag off. They are matched before
  // lowercasing, which would otherwise turn "[CLS]" into "[cls]" and miss it.
  EXPECT_EQ(bert->encode("[CLS] hello [SEP]", false), (Ids{2, 7, 3}));

  // After an added token the Metaspace marker is still prepended ("always").
  const auto sentencePiece = make(unigram());
  EXPECT_EQ(sentencePiece->encode("<s>hello", false), (Ids{1, 6}));
  // Only a marker at the very start of the output loses its space. Here "<s>" comes first, so the
  // space before "hello" stays.
  EXPECT_EQ(sentencePiece->decode(Ids{1, 6, 2}), "<s> hello</s>");
  // Unknown ids decode to nothing.
  EXPECT_EQ(sentencePiece->decode(Ids{6, 500, 11}), "hello world");
}

TEST(PretrainedTokenizerTests, AddedTokenOptions) {
  auto tokenizer = [](Json token) {
    return make({{"added_tokens", Json::array({token})},
                 {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                 {"model", {{"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"a", 1}, {"b", 2}}}, {"unk_token", "<unk>"}}}});
  };
  Json mask = addedToken(9, "<mask>");
  EXPECT_EQ(tokenizer(mask)->encode("a <mask> b"), (Ids{1, 9, 2}));
  // With these options the match also takes in the whitespace on either side, and the double
  // spaces produce no ids of their own.
  mask["lstrip"] = true;
  mask["rstrip"] = true;
  EXPECT_EQ(tokenizer(mask)->encode("a  <mask>  b"), (Ids{1, 9, 2}));

  Json word = addedToken(8, "ab", false);
  // A single_word token matches only where no word character touches it. "ab a" gives 8 and 1,
  // while in "abc" the whole word goes to the model and becomes unknown.
  word["single_word"] = true;
  EXPECT_EQ(tokenizer(word)->encode("ab a"), (Ids{8, 1}));
  EXPECT_EQ(tokenizer(word)->encode("abc"), (Ids{0}));  // inside a word: not the added token

  // tokenizer_config.json may add tokens by id.
  const Json config = {{"added_tokens_decoder", {{"7", {{"content", "<x>"}, {"special", true}}}}}};
  const auto withConfig = make({{"model", {{"type", "WordLevel"}, {"vocab", {{"a", 1}}}}}}, config);
  EXPECT_EQ(withConfig->encode("a<x>"), (Ids{1, 7}));
  EXPECT_EQ(withConfig->decode(Ids{1, 7}, true), "a");
}

TEST(PretrainedTokenizerTests, SplitBehaviours) {
  const std::vector<std::string> pieces = {"the", "final", "countdown", "-", "--", "the-", "final-", "-final", "-countdown"};
  // The input has one lone "-" and one adjacent pair, which is where the behaviours differ. Each
  // "-" is a match of its own: Isolated keeps the pair as two pieces and Contiguous joins it into
  // "--". MergedWithPrevious attaches the first of the pair to "final" and leaves the second
  // alone, while MergedWithNext attaches the second to "countdown".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Removed", "the final countdown"},
      {"Isolated", "the - final - - countdown"},
      {"MergedWithPrevious", "the- final- - countdown"},
      {"MergedWithNext", "the -final - -countdown"},
      {"Contiguous", "the - final -- countdown"},
  };
  for (const auto& [behavior, expected] : cases) {
    SCOPED_TRACE(behavior);
    const Json split = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", behavior}, {"invert", false}};
    EXPECT_EQ(piecesOf(split, "the-final--countdown", pieces), expected);
  }
  const Json regex = {{"type", "Split"}, {"pattern", {{"Regex", "\\d+"}}}, {"behavior", "Isolated"}, {"invert", false}};
  EXPECT_EQ(piecesOf(regex, "ab12cd", {"ab", "12", "cd"}), "ab 12 cd");
  // invert swaps the roles of match and gap: the letters now count as the delimiter and are
  // removed, which leaves only the digits.
  const Json inverted = {{"type", "Split"}, {"pattern", {{"Regex", "\\d+"}}}, {"behavior", "Removed"}, {"invert", true}};
  EXPECT_EQ(piecesOf(inverted, "ab12cd", {"ab", "12", "cd"}), "12");
}

TEST(PretrainedTokenizerTests, PreTokenizers) {
  // The stages run in order, each on the pieces of the one before. Whitespace gives "abc123", "d"
  // and ",!", keeping the punctuation run whole; Digits then cuts the first piece into abc, 1, 2,
  // 3.
  const Json sequence = {{"type", "Sequence"},
                         {"pretokenizers", {{{"type", "Whitespace"}}, {{"type", "Digits"}, {"individual_digits", true}}}}};
  EXPECT_EQ(piecesOf(sequence, "abc123 d,!", {"abc", "1", "2", "3", "d", ",!"}), "abc 1 2 3 d ,!");
  const Json digits = {{"type", "Digits"}, {"individual_digits", false}};
  EXPECT_EQ(piecesOf(digits, "a123b", {"a", "123", "b"}), "a 123 b");
  EXPECT_EQ(piecesOf({{"type", "Punctuation"}}, "a.b", {"a", ".", "b"}), "a . b");
  EXPECT_EQ(piecesOf({{"type", "CharDelimiterSplit"}, {"delimiter", "|"}}, "a|b", {"a", "b"}), "a b");
  const std::string b = kBoundary;
  // Without splitting, the text stays one piece with a marker in front and one in place of the
  // space. In the next case nothing is prepended, and the split falls before the marker, so it
  // begins the second piece.
  const Json first = {{"type", "Metaspace"}, {"replacement", b}, {"prepend_scheme", "first"}, {"split", false}};
  EXPECT_EQ(piecesOf(first, "a b", {b + "a" + b + "b"}), b + "a" + b + "b");
  const Json never = {{"type", "Metaspace"}, {"replacement", b}, {"prepend_scheme", "never"}, {"split", true}};
  EXPECT_EQ(piecesOf(never, "a b", {"a", b + "b"}), "a " + b + "b");
}

TEST(PretrainedTokenizerTests, ByteFallbackAndLlamaStyleDecoding) {
  const std::string b = kBoundary;
  // The normalizer puts a marker in front and replaces spaces with it, so "hi é" reaches BPE as
  // one string. Marker, h and i merge to id 7, the second marker is 3, and é has no token, so its
  // bytes become 1 and 2. When decoding, Fuse must come before Strip: Strip works on each piece,
  // and without the fusing it would also remove the space between "hi" and "é".
  const auto tokenizer = make(
      {{"normalizer",
        {{"type", "Sequence"},
         {"normalizers", {{{"type", "Prepend"}, {"prepend", b}}, {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", b}}}}}},
       {"pre_tokenizer", nullptr},
       {"decoder",
        {{"type", "Sequence"},
         {"decoders",
          {{{"type", "Replace"}, {"pattern", {{"String", b}}}, {"content", " "}},
           {{"type", "ByteFallback"}},
           {{"type", "Fuse"}},
           {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}}},
       {"model",
        {{"type", "BPE"},
         {"byte_fallback", true},
         {"fuse_unk", true},
         {"unk_token", "<unk>"},
         {"vocab", {{"<unk>", 0}, {"<0xC3>", 1}, {"<0xA9>", 2}, {b, 3}, {"h", 4}, {"i", 5}, {b + "h", 6}, {b + "hi", 7}}},
         {"merges", Json::array({Json::array({b, "h"}), Json::array({b + "h", "i"})})}}}});
  EXPECT_EQ(tokenizer->encode("hi \xC3\xA9"), (Ids{7, 3, 1, 2}));
  EXPECT_EQ(tokenizer->decode(Ids{7, 3, 1, 2}), "hi \xC3\xA9");
  // A lone byte that is not UTF-8 decodes to U+FFFD.
  EXPECT_EQ(tokenizer->decode(Ids{7, 1}), "hi\xEF\xBF\xBD");
  // The vocabulary has neither "z" nor a token for its byte, so the fallback itself fails and the
  // unknown token is used after the marker.
  EXPECT_EQ(tokenizer->encode("z"), (Ids{3, 0}));
}

TEST(PretrainedTokenizerTests, NormalizersAndOtherDecoders) {
  // Normalizers are seen through a one-word vocabulary: the text maps to id 1 only when the
  // normalizer turned it into exactly "word".
  auto normalizesToWord = [](const Json& normalizer, const std::string& text) {
    const auto tokenizer = make({{"normalizer", normalizer},
                                 {"model", {{"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"word", 1}}}, {"unk_token", "<unk>"}}}});
    return tokenizer->encode(text) == Ids{1};
  };
  EXPECT_TRUE(normalizesToWord({{"type", "Lowercase"}}, "WORD"));
  EXPECT_TRUE(normalizesToWord({{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, " \tword\n"));
  // The order matters: NFD first splits ó into o and a combining accent, and only then can
  // StripAccents remove the accent as a separate character.
  EXPECT_TRUE(normalizesToWord({{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "StripAccents"}}}}},
                               "w\xC3\xB3rd"));
  EXPECT_TRUE(normalizesToWord({{"type", "NFKC"}}, "\xEF\xBD\x97ord"));  // fullwidth w
  EXPECT_TRUE(normalizesToWord({{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]+"}}}, {"content", ""}}, "wo12rd"));
  // With no normalizer the capitals stay and the word is unknown, which shows that the helper can
  // also answer false.
  EXPECT_FALSE(normalizesToWord(nullptr, "WORD"));

  auto decoded = [](const Json& decoder, const Json& vocab, const Ids& ids) {
    return make({{"decoder", decoder}, {"model", {{"type", "WordLevel"}, {"vocab", vocab}}}})->decode(ids);
  };
  const Json letters = {{"<pad>", 0}, {"|", 1}, {"a", 2}, {"b", 3}, {"</w>", 4}, {"ab</w>", 5}, {"c</w>", 6}};
  // CTC collapses equal neighbours before it drops the pad token. The ids read a a pad a b | b;
  // the first two a's become one, the pad keeps the third apart, and the delimiter turns into a
  // space, giving "aab b".
  EXPECT_EQ(decoded({{"type", "CTC"}, {"pad_token", "<pad>"}, {"word_delimiter_token", "|"}, {"cleanup", true}},
                    letters, Ids{2, 2, 0, 2, 3, 1, 3}),
            "aab b");
  // The suffix becomes a space between words and disappears after the last one.
  EXPECT_EQ(decoded({{"type", "BPEDecoder"}, {"suffix", "</w>"}}, letters, Ids{5, 6}), "ab c");
}

// A SentencePiece character map: a double-array trie in blocks of 256 units, one per node.
std::string precompiledMap(const std::map<std::string, std::string>& replacements) {
  // The first block belongs to the root. Its unit 0 stays zero, meaning offset 0, so the children
  // of the root sit at the index equal to their byte.
  std::vector<std::uint32_t> units(256, 0);
  std::string texts;
  std::function<void(std::size_t, const std::string&)> build = [&](std::size_t base, const std::string& prefix) {
    // Collects the distinct bytes that can follow the prefix. A key equal to the prefix adds none,
    // which ends the recursion at the longest keys.
    std::map<unsigned char, bool> labels;
    for (const auto& [key, value] : replacements) {
      if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
        labels[static_cast<unsigned char>(key[prefix.size()])] = true;
      }
    }
    for (const auto& [label, unused] : labels) {
      const std::string child = prefix + static_cast<char>(label);
      const std::size_t childBase = units.size();
      units.resize(units.size() + 256, 0);
      // Blocks start at multiples of 256, so the XOR with a byte simply selects a slot in the
      // block. The stored offset is position XOR childBase, and a reader gets back to the child's
      // block by applying the XOR again. For "ab" and "abc", the byte a (97) sits at position 97
      // with its child block at 256, so the offset is 353.
      const std::size_t position = base ^ label;
      const std::uint32_t offset = static_cast<std::uint32_t>(position ^ childBase);
      const bool leaf = replacements.count(child) > 0;
      // The low byte holds the label, bit 8 says that a key ends here, and the offset starts at
      // bit 10. Bit 31 marks value units, so offsets must stay below 2^21.
      units[position] = (offset << 10) | (leaf ? 1u << 8 : 0u) | label;
      if (leaf) {
        // Slot 0 of the child's block holds the value: bit 31 plus the start of the replacement in
        // texts. Keys therefore cannot contain a zero byte. "ab" stores start 0 for "X", and "abc"
        // stores 2, just past "X" and its terminator.
        units[childBase] = 0x80000000u | static_cast<std::uint32_t>(texts.size());
        texts += replacements.at(child);
        texts += '\0';
      }
      // A leaf is descended into as well, because a longer key may continue it, as "abc" continues
      // "ab".
      build(childBase, child);
    }
  };
  build(0, "");
  std::string blob;
  auto put = [&](std::uint32_t value) {
    // Writes the lowest byte first, so the layout does not depend on the byte order of the
    // machine.
    for (int k = 0; k < 4; ++k) blob += static_cast<char>((value >> (8 * k)) & 0xFF);
  };
  // The blob starts with the trie's length in bytes, four per unit, which tells a reader where the
  // units stop and the replacement texts begin.
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (const auto unit : units) put(unit);
  blob += texts;
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  std::size_t i = 0;
  // Base64: three bytes form a 24-bit number that is written as four 6-bit digits, highest first.
  for (; i + 2 < blob.size(); i += 3) {
    const std::uint32_t n = static_cast<unsigned char>(blob[i]) << 16 | static_cast<unsigned char>(blob[i + 1]) << 8 |
                            static_cast<unsigned char>(blob[i + 2]);
    for (int k = 3; k >= 0; --k) encoded += alphabet[(n >> (6 * k)) & 63];
  }
  // One leftover byte fills two digits and needs "==" as padding; two leftover bytes fill three
  // digits and need "=".
  if (blob.size() - i == 1) {
    const std::uint32_t n = static_cast<unsigned char>(blob[i]) << 16;
    encoded += std::string{alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63]} + "==";
  } else if (blob.size() - i == 2) {
    const std::uint32_t n = static_cast<unsigned char>(blob[i]) << 16 | static_cast<unsigned char>(blob[i + 1]) << 8;
    encoded += std::string{alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63]} + "=";
  }
  return encoded;
}

TEST(PretrainedTokenizerTests, PrecompiledCharacterMapReplacesLongestPrefixes) {
  const std::string map = precompiledMap({{"\xEF\xBC\xA1", "A"}, {"ab", "X"}, {"abc", "YZ"}});
  const auto tokenizer = make(
      {{"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", map}}},
       {"model", {{"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"AYZd", 1}, {"Xd", 2}}}, {"unk_token", "<unk>"}}}});
  // The literal is split in two because a hex escape takes every hex digit that follows, and a, b,
  // c and d are hex digits. The fullwidth A becomes "A", "abc" wins over the shorter "ab" and
  // gives "YZ", and d passes unchanged, making "AYZd".
  EXPECT_EQ(tokenizer->encode("\xEF\xBC\xA1" "abcd"), (Ids{1}));
  EXPECT_EQ(tokenizer->encode("abd"), (Ids{2}));
  // Four base64 characters carry only three bytes, fewer than the four-byte length field, so the
  // load must fail.
  EXPECT_NE(loadError({{"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}},
                       {"model", {{"type", "WordLevel"}, {"vocab", Json::object()}}}}),
            "");
}

TEST(PretrainedTokenizerTests, StrictModeAndMalformedFiles) {
  Json unknownNormalizer = wordPiece();
  unknownNormalizer["normalizer"] = {{"type", "Nope"}};
  EXPECT_EQ(loadError(unknownNormalizer),
            "Unsupported tokenizer component in 'tokenizer.json': normalizer type 'Nope'");
  // Outside strict mode an unknown stage is left out.
  EXPECT_EQ(make(unknownNormalizer, Json::object(), false)->encode("hello", false), (Ids{7}));

  Json unknownModel = wordPiece();
  unknownModel["model"]["type"] = "Mystery";
  // Leaving strict mode does not help here: a stage can be skipped, but an unknown model type
  // still fails the load.
  EXPECT_EQ(loadError(unknownModel, Json::object(), false),
            "Unsupported tokenizer component in 'tokenizer.json': model type 'Mystery'");

  Json fractionalId = wordPiece();
  fractionalId["model"]["vocab"]["hello"] = 7.5;
  EXPECT_EQ(loadError(fractionalId),
            "Malformed tokenizer file 'tokenizer.json': vocabulary id of 'hello' is not an integer");
  Json integralId = wordPiece();
  // A number written as 7.0 has an integral value and is accepted as id 7, unlike 7.5 above.
  integralId["model"]["vocab"]["hello"] = 7.0;
  EXPECT_EQ(make(integralId)->encode("hello", false), (Ids{7}));

  Json badMerge = byteLevelBpe();
  badMerge["model"]["merges"].push_back("x y");
  EXPECT_EQ(loadError(badMerge),
            "Malformed tokenizer file 'tokenizer.json': merge 'x y' uses a token outside the vocabulary");
  Json noModel = wordPiece();
  noModel.erase("model");
  EXPECT_EQ(loadError(noModel), "Malformed tokenizer file 'tokenizer.json': missing \"model\"");
  Json badRegex = wordPiece();
  badRegex["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(("}}}, {"behavior", "Isolated"}};
  EXPECT_NE(loadError(badRegex).find("does not compile"), std::string::npos);

  EXPECT_THROW(PretrainedTokenizer::fromJson("{", "{}", {}), PretrainedTokenizerError);
  // The config is valid JSON but an array rather than an object, and that is refused as well.
  EXPECT_THROW(PretrainedTokenizer::fromJson(byteLevelBpe().dump(), "[]", {}), PretrainedTokenizerError);
}

TEST(PretrainedTokenizerTests, LoadsAFolderAndNamesMissingFiles) {
  sonmark::testing::TemporaryDirectory folder;
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next load. Opening it also truncates, which lets a later call replace the file.
    std::ofstream(folder.path() / name) << text;
  };
  auto failure = [&] {
    try {
      PretrainedTokenizer::load(folder.path());
    } catch (const PretrainedTokenizerError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  // tokenizer.json is reported first while both files are absent; the config is named only once
  // the tokenizer file exists.
  EXPECT_EQ(failure(), "Missing tokenizer file 'tokenizer.json' in " + folder.path().string());
  write("tokenizer.json", unigram().dump());
  EXPECT_EQ(failure(), "Missing tokenizer file 'tokenizer_config.json' in " + folder.path().string());
  write("tokenizer_config.json", R"({"clean_up_tokenization_spaces": true})");
  const auto tokenizer = PretrainedTokenizer::load(folder.path());
  EXPECT_EQ(tokenizer->encode("hello world", false), (Ids{6, 11}));
  write("tokenizer_config.json", "not json");
  EXPECT_EQ(failure(), "Malformed tokenizer file 'tokenizer_config.json': not valid JSON");
}

}  // namespace
