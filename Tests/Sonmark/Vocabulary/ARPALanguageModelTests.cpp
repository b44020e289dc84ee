/*
 * Checks that ARPA language model files are parsed, scored and refused as intended. Each test
 * writes text to a temporary file and loads it, then inspects the tables, the scores and the
 * captured log. File values are base-10 logarithms and are stored as natural ones, so expected
 * numbers carry the factor 2.3025851.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Sonmark/Vocabulary/ARPALanguageModel.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

class ARPALanguageModelTest : public ::testing::Test {
 protected:
  ARPALanguageModel load(const std::string& text) {
    const auto file = folder_.path() / "model.arpa";
    // Binary mode keeps carriage returns and invalid bytes as written. The temporary stream closes
    // at the end of the statement, so the text is on disk before loading begins.
    std::ofstream(file, std::ios::binary) << text;
    return ARPALanguageModel::load(file);
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    // Messages are collected whatever their category or level, so an empty list means that nothing
    // was logged.
    for (const auto& entry : logs_.sink().entries()) out.push_back(entry.message);
    return out;
  }

  testing::TemporaryDirectory folder_;
  testing::ScopedLogCapture logs_;
};

TEST_F(ARPALanguageModelTest, EntriesAndScores) {
  // The 3-gram section and the entry after the end marker must be skipped without a warning.
  const auto model = load(
      "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1.0\tthe\t-0.5\n-2\tdog\n-1.5 cat -0.25\n"
      "\\2-grams:\n-0.5\tthe cat\n\\3-grams:\n-0.1 the cat sat\n\\end\\\n-1.0\tlate\n");
  EXPECT_FLOAT_EQ(model.unigrams.at("the").logProb, -2.3025851f);
  EXPECT_NEAR(model.unigrams.at("the").backoff, -1.1512926f, 1e-6f);
  EXPECT_EQ(model.unigrams.at("dog").backoff, 0.0f);
  EXPECT_NEAR(model.score("cat", "the"), -1.1512926f, 1e-6f);
  // There is no bigram "the dog", so the score is the backoff of "the" plus the unigram of "dog":
  // -0.5 - 2 = -2.5, times 2.3025851, about -5.7565.
  EXPECT_NEAR(model.score("dog", "the"), -0.5f * 2.3025851f + -2.0f * 2.3025851f, 1e-5f);
  EXPECT_NEAR(model.score("dog", "the"), -5.7565f, 1e-3f);
  EXPECT_FLOAT_EQ(model.score("dog"), -2.0f * 2.3025851f);
  EXPECT_EQ(model.score("unknown"), -23.026f);
  EXPECT_EQ(model.unigrams.count("late"), 0u);
  EXPECT_EQ(model.bigrams.size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ARPALanguageModelTest, EmptyModelsMalformedLinesAndLineEnds) {
  const auto empty = load("\\data\\\nngram 1=0\n\\end\\\n");
  EXPECT_TRUE(empty.unigrams.empty());
  EXPECT_EQ(empty.score("dog", "the"), -23.026f);

  // The two invalid bytes each appear as U+FFFD in the warning, and the carriage returns are gone
  // from the logged lines.
  const auto crlf = load("\\1-grams:\r\n-1.0\tthe\t-0.5\r\nabc\tdog\r\n\xFF\xFE bad\r\n-2\tcat");
  EXPECT_NEAR(crlf.unigrams.at("the").backoff, -1.1512926f, 1e-6f);
  // The last line has no line feed and is still read; lines after the bad one still load.
  EXPECT_FLOAT_EQ(crlf.unigrams.at("cat").logProb, -2.0f * 2.3025851f);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"Skipping malformed ARPA line: abc\tdog",
                                                  "Skipping malformed ARPA line: \xEF\xBF\xBD\xEF\xBF\xBD bad"}));
  try {
    ARPALanguageModel::load(folder_.path() / "missing.arpa");
    ADD_FAILURE();
  } catch (const ARPAError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + (folder_.path() / "missing.arpa").string());
  }
}

TEST_F(ARPALanguageModelTest, RefusesWhatIsNotARegularFileBeforeReadingIt) {
  // A FIFO nobody writes to would block the load for ever, /dev/zero would be read for ever.
  namespace fs = std::filesystem;
  const fs::path fifo = folder_.path() / "fifo.arpa";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder_.path() / "zero.arpa");
  fs::create_directory(folder_.path() / "folder.arpa");
  for (const char* name : {"fifo.arpa", "zero.arpa", "folder.arpa"}) {
    const fs::path file = folder_.path() / name;
    try {
      ARPALanguageModel::load(file);
      ADD_FAILURE() << name;
    } catch (const ARPAError& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + file.string());
    }
    // The line reader reports refusal through its return value, while the model loader turns the
    // same refusal into an ARPAError.
    EXPECT_FALSE(ARPALineReader::open(file)) << name;
  }
  // A link to a regular file is still followed.
  std::ofstream(folder_.path() / "real.arpa") << "\\1-grams:\n-1.0\tthe\n";
  fs::create_symlink(folder_.path() / "real.arpa", folder_.path() / "linked.arpa");
  EXPECT_EQ(ARPALanguageModel::load(folder_.path() / "linked.arpa").unigrams.size(), 1u);
}

}  // namespace
}  // namespace sonmark
