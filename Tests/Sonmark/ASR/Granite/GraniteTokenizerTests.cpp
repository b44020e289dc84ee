/*
 * Checks GraniteTokenizer against a folder of JSON files that the fixture writes afresh into a
 * temporary directory. Each test fills the folder first and then constructs a tokenizer from its
 * path, since the constructor does the loading. One test compares the texts of load errors, and
 * the other two follow text through encode and decode with special tokens, outer whitespace and
 * ids the vocabulary lacks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteTokenizer.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace granite = testing::granite;

class GraniteTokenizerTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) { std::ofstream(folder.path() / name) << text; }
  void writeFolder() {
    write("tokenizer.json", granite::tokenizerJson().dump());
    write("tokenizer_config.json", granite::tokenizerConfigJson().dump());
  }
  // Turns the outcome of a load into text. Exceptions of other types pass through and fail the
  // test, and the fallback text makes an unexpected success fail the comparison.
  std::string failure() {
    try {
      GraniteTokenizer tokenizer(folder.path());
    } catch (const GraniteAsrError& error) {
      return error.what();
    }
    return "no error";
  }

  testing::TemporaryDirectory folder;
};

TEST_F(GraniteTokenizerTest, MissingOrRejectedFiles) {
  write("tokenizer_config.json", granite::tokenizerConfigJson().dump());
  write("vocab.json", "{}");
  EXPECT_EQ(failure(), "Granite tokenizer not found at " + (folder.path() / "tokenizer.json").string());

  write("tokenizer.json", "{not json");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(failure().rfind("Failed to load Granite tokenizer: ", 0), 0u) << failure();

  // Strict: an unknown component fails the load.
  auto json = granite::tokenizerJson();
  json["normalizer"] = {{"type", "SomethingNew"}};
  write("tokenizer.json", json.dump());
  EXPECT_EQ(failure().rfind("Failed to load Granite tokenizer: ", 0), 0u) << failure();
}

TEST_F(GraniteTokenizerTest, SpecialTokensAreSingleIdsAndSkippedOnDecode) {
  writeFolder();
  const GraniteTokenizer tokenizer(folder.path());
  struct Case {
    std::string token;
    int64_t id;
  };
  for (const Case& c : {Case{"<|audio|>", 300}, Case{"<|start_of_role|>", 301}, Case{"<|end_of_role|>", 302},
                       Case{"<|end_of_text|>", 303}}) {
    EXPECT_EQ(tokenizer.encode(c.token, false), std::vector<int64_t>{c.id}) << c.token;
    EXPECT_EQ(tokenizer.decode(std::vector<int64_t>{c.id}, false), "") << c.token;
  }
  const auto ids = tokenizer.encode("<|start_of_role|>hello world<|end_of_text|>", true);
  EXPECT_EQ(ids, (std::vector<int64_t>{301, 267, 272, 303}));
  EXPECT_EQ(tokenizer.decode(ids, false), "hello world");
}

TEST_F(GraniteTokenizerTest, DecodeTrimsLowerCasesAndSkipsUnknownIds) {
  writeFolder();
  const GraniteTokenizer tokenizer(folder.path());
  const auto ids = tokenizer.encode("  Hello\nÉCOLE world \n", false);
  // Trimming touches the ends alone: the newline between the two words stays.
  EXPECT_EQ(tokenizer.decode(ids, false), "Hello\nÉCOLE world");
  EXPECT_EQ(tokenizer.decode(ids, true), "hello\nécole world");
  std::vector<int64_t> withStrays = {-1, 99999};
  withStrays.insert(withStrays.end(), ids.begin(), ids.end());
  withStrays.push_back(1 << 30);
  EXPECT_EQ(tokenizer.decode(withStrays, true), "hello\nécole world");
}

}  // namespace
}  // namespace sonmark
