/*
 * Loads Tokenizer from small files written into a temporary folder and checks what it decodes and
 * how it fails. JSON vocabularies map decimal ids to pieces, while SentencePiece models are built
 * byte by byte and number their pieces by position. The vocabulary helper rewrites the same
 * vocab.json each time, so a test can load several tables in turn and knows the path before an
 * error names it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Tokenizer.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

const std::string kMark = "\xE2\x96\x81";  // U+2581

void writeFile(const fs::path& path, const std::string& text) {
  // Binary mode keeps the bytes as given on each platform. The stream closes on return, so the
  // file is complete before a tokenizer opens it.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A SentencePiece model holding only its pieces (field 1, each with text and score).
std::string sentencePieceModel(const std::vector<std::string>& pieces) {
  std::string bytes;
  for (const auto& piece : pieces) {
    std::string record;
    record += static_cast<char>(1 << 3 | 2);
    record += static_cast<char>(piece.size());
    record += piece;
    record += static_cast<char>(2 << 3 | 5);
    // Four zero bytes are the float score 0.0.
    record.append(4, '\0');
    bytes += static_cast<char>(1 << 3 | 2);
    bytes += static_cast<char>(record.size());
    bytes += record;
  }
  return bytes;
}

class TokenizerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Tokenizer> vocabulary(const std::string& json) {
    const fs::path file = folder.path() / "vocab.json";
    writeFile(file, json);
    return Tokenizer::fromVocabPath(file);
  }

  // Runs the body and returns the error text for further checks. If nothing is thrown, it records
  // a test failure and returns an empty string, so the calling test goes on.
  std::string failure(const std::function<void()>& body) {
    try {
      body();
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
      return error.what();
    }
    ADD_FAILURE() << "expected processingFailed";
    return {};
  }

  testing::TemporaryDirectory folder;
};

TEST_F(TokenizerTest, DecodesJoinedPiecesWithWordMarksAsSpaces) {
  const auto tokenizer =
      vocabulary(R"({"0": "<unk>", "5": ")" + kMark + R"(hello", "6": ")" + kMark + R"(world", "7": "<b", "8": ")" +
                 kMark + R"(", "9": ")" + kMark + R"(<x>", "10": "s"})");
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    bool skipSpecial;
    std::string text;
  };
  // A special piece starts with "<" and ends with ">" before marks are replaced, so "<b" and the
  // marked "<x>" both survive skipping. Marks turn into spaces one for one: ids 5, 8, 8, 6 give
  // three spaces, two from the lone marks and one from "world" itself. Outer spaces are trimmed at
  // the end.
  const std::vector<Case> cases = {
      {"empty list", {}, false, ""},
      {"two words", {5, 6}, false, "hello world"},
      {"special skipped", {0, 5}, true, "hello"},
      {"special kept", {0, 5}, false, "<unk> hello"},
      {"unknown id skipped", {99, 5}, false, "hello"},
      {"unclosed bracket kept", {7, 5}, true, "<b hello"},
      {"marked bracket word kept", {9}, true, "<x>"},
      {"only marks", {8, 8}, false, ""},
      {"inner runs stay", {5, 8, 8, 6}, false, "hello   world"},
      {"piece inside a word", {5, 10}, false, "hellos"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer->decode(c.ids, c.skipSpecial), c.text) << c.name;
}

TEST_F(TokenizerTest, TrimsTabsAndSpaceSeparatorsButNotLineBreaks) {
  // No-break and ideographic spaces are separators; a zero-width space is not.
  const auto tokenizer = vocabulary(R"({"1": "\n", "2": "a\t", "3": "\t\u00A0 b \u3000", "4": "\u200Bc"})");
  EXPECT_EQ(tokenizer->decode({1, 2}), "\na");
  EXPECT_EQ(tokenizer->decode({3}), "b");
  // The zero-width space ends the trimming on the left, and separators between pieces stay as they
  // are.
  EXPECT_EQ(tokenizer->decode({4, 3}), "\u200Bc\t\u00A0 b");
  EXPECT_EQ(tokenizer->decode({3, 3}), "b \u3000\t\u00A0 b");
}

TEST_F(TokenizerTest, OnlyDecimalKeysFillTheTable) {
  // Unusable keys are skipped without failing the file. The key ending in 808 without a sign is
  // one above INT64_MAX and is dropped, while the same digits with a minus are exactly INT64_MIN
  // and fit.
  auto tokenizer = vocabulary(R"({"a": "x", "": "y", "3a": "z", "3": "three", "-1": "minus", " 4": "blank",
                                 "9223372036854775808": "over", "-9223372036854775808": "lowest"})");
  EXPECT_EQ(tokenizer->idToToken().size(), 3u);
  EXPECT_EQ(tokenizer->idToToken().at(3), "three");
  EXPECT_EQ(tokenizer->idToToken().at(-1), "minus");
  EXPECT_EQ(tokenizer->idToToken().at(INT64_MIN), "lowest");

  // Both keys parse to 7. Which text wins is left open; the test requires just that one entry
  // remains.
  tokenizer = vocabulary(R"({"+7": "plus", "7": "seven"})");
  ASSERT_EQ(tokenizer->idToToken().size(), 1u);
  const auto& seven = tokenizer->idToToken().at(7);
  EXPECT_TRUE(seven == "plus" || seven == "seven") << seven;
}

TEST_F(TokenizerTest, MalformedVocabulariesFailNamingTheFile) {
  const std::string file = (folder.path() / "vocab.json").string();
  EXPECT_EQ(failure([&] { vocabulary(R"(["a", "b"])"); }),
            "ASR processing failed: Invalid tokenizer file " + file + ": the top level is not an object");
  EXPECT_EQ(failure([&] { vocabulary(R"({"1": "a", "2": 3})"); }),
            "ASR processing failed: Invalid tokenizer file " + file + ": the value of \"2\" is not a string");
  // Only the file name is checked here, so the parser's own wording may change.
  EXPECT_NE(failure([&] { vocabulary("{\"1\": "); }).find(file), std::string::npos);
  EXPECT_NE(failure([&] { Tokenizer::fromVocabPath(folder.path() / "absent.json"); }).find("absent.json"),
            std::string::npos);
}

TEST_F(TokenizerTest, SentencePieceModelsNumberTheirPieces) {
  writeFile(folder.path() / "tokenizer.model", sentencePieceModel({"<unk>", kMark + "the", kMark + "cat", "s"}));
  const auto tokenizer = Tokenizer::fromModelDirectory(folder.path());
  EXPECT_EQ(tokenizer->idToToken().size(), 4u);
  // Ids count from 0 in file order. The special piece 0 is skipped, and the unmarked "s" joins the
  // word before it.
  EXPECT_EQ(tokenizer->decode({0, 1, 2, 3}, true), "the cats");

  // Read as a tag, this byte is field 1 with wire type 7, which protobuf does not define.
  writeFile(folder.path() / "broken.model", "\x0F");
  EXPECT_NE(failure([&] { Tokenizer::fromSentencePiecePath(folder.path() / "broken.model"); }).find("broken.model"),
            std::string::npos);
}

TEST_F(TokenizerTest, AModelFolderPrefersTokenizerJson) {
  writeFile(folder.path() / "tokenizer.json", R"({"4": "json"})");
  // This content is no valid model, so a loader that turned to it instead of the JSON file could
  // not return "json".
  writeFile(folder.path() / "tokenizer.model", "not a model \xFF");
  EXPECT_EQ(Tokenizer::fromModelDirectory(folder.path())->decode({4}), "json");

  testing::TemporaryDirectory empty;
  // With neither file present, the error names tokenizer.model, the fallback.
  const std::string message = failure([&] { Tokenizer::fromModelDirectory(empty.path()); });
  EXPECT_NE(message.find((empty.path() / "tokenizer.model").string()), std::string::npos) << message;
  EXPECT_NE(message.find("File not found"), std::string::npos) << message;
}

}  // namespace
}  // namespace sonmark
