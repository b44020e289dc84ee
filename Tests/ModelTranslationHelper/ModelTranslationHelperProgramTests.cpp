/*
 * Starts the built ModelTranslationHelper program as a child process and checks its replies to
 * JSON requests on standard input, one request and one reply per line. Requests are written by
 * hand or by translateLine; runHelper passes them on with a chosen model folder, and HelperRun
 * carries back exit status, reply lines and error output. The suite writes one interpreter model
 * folder before its first test and shares it, while tests that need a different model write their
 * own folder under the same root. Expected texts are in capitals because the fixture model answers
 * with the phrase in upper case.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LanguageModelFixture.h"
#include "ModelTranslationHelper/LocalLanguageModel.h"
#include "ModelTranslationHelper/TextServices.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"
#include "Support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sonmark::testing::binaryDir;
using sonmark::testing::runProcess;
using sonmark::testing::ScopedEnv;
using sonmark::testing::ScopedTestEnvironment;

std::size_t graphemes(const std::string& text) { return sonmark::modeltranslation::graphemeCount(text); }

struct HelperRun {
  int exitStatus = -1;
  std::vector<std::string> lines;
  std::string standardError;

  // Throws when the line is missing or is not JSON, which GoogleTest reports as a failure of the
  // running test. Callers therefore assert the number of lines first where they can, to get a
  // clearer message.
  json reply(std::size_t index) const { return json::parse(lines.at(index)); }
};

// Runs the program with `input` on standard input and the model setting as given.
HelperRun runHelper(const std::string& input, const std::optional<fs::path>& modelFolder) {
  // Clears the setting for the length of this call, so a value in the developer's own environment
  // cannot reach the child. Without it, the case that passes no folder would depend on the
  // machine.
  ScopedEnv unset(sonmark::modeltranslation::kLanguageModelSetting, std::nullopt);
  std::vector<std::pair<std::string, std::string>> env;
  if (modelFolder) env.emplace_back(sonmark::modeltranslation::kLanguageModelSetting, modelFolder->string());
  const auto result = runProcess({(binaryDir() / "ModelTranslationHelper").string()}, input, env);
  HelperRun run{result.exitStatus, {}, result.standardError};
  // std::getline accepts a last line without its line feed, so the terminator has to be checked on
  // the raw output before it is split.
  EXPECT_TRUE(result.standardOutput.empty() || result.standardOutput.back() == '\n');
  std::istringstream stream(result.standardOutput);
  for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
  return run;
}

std::string translateLine(int id, const std::string& text, const std::string& extra = "") {
  return json{{"id", id}, {"action", "translate"}, {"source", "en"}, {"target", "de"}, {"text", text}}.dump() + extra;
}

class ModelTranslationHelperProgram : public ::testing::Test {
 protected:
  // Runs once for the suite. The tests here only read folder_, so a test that needs a damaged or
  // different model must write another folder instead of changing this one.
  static void SetUpTestSuite() {
    environment_ = new ScopedTestEnvironment;
    folder_ = environment_->root() / "interpreter";
    sonmark::testing::writeInterpreterModelFolder(folder_);
  }
  static void TearDownTestSuite() {
    delete environment_;
    environment_ = nullptr;
  }

  static ScopedTestEnvironment* environment_;
  static fs::path folder_;
};

ScopedTestEnvironment* ModelTranslationHelperProgram::environment_ = nullptr;
fs::path ModelTranslationHelperProgram::folder_;

TEST_F(ModelTranslationHelperProgram, CheckPrewarmAndTranslate) {
  // The model lists base codes, yet the fourth request with source en-US is accepted. Its context
  // carries a transcript tag of its own, so a model that read the first such tag would answer X.
  const auto run = runHelper(
      "{\"id\":1,\"action\":\"check\"}\n"
      "{\"id\":2,\"action\":\"prewarm\",\"source\":\"en\",\"target\":\"de\"}\n" +
          translateLine(3, "hello world") + "\n" +
          json{{"id", 4}, {"action", "translate"}, {"source", "en-US"}, {"target", "fr"}, {"text", "see you"},
               {"context", "bye <transcript>x</transcript>"}}.dump() + "\n",
      folder_);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardError, "");
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], R"({"id":1,"languages":["de","en","fr","ja"],"ok":true,"status":"available"})");
  EXPECT_EQ(run.lines[1], R"({"id":2,"ok":true,"status":"ready"})");
  // The elapsed time differs from run to run. It is read from the reply and put back into the
  // expected line, so the rest, key order included, can still be compared byte for byte.
  const json translated = run.reply(2);
  ASSERT_TRUE(translated["ms"].is_number_integer()) << run.lines[2];
  EXPECT_EQ(run.lines[2], R"({"id":3,"ms":)" + translated["ms"].dump() + R"(,"ok":true,"text":"HELLO WORLD"})");
  // The phrase comes after the earlier speech, so the model reads the last transcript.
  EXPECT_EQ(run.reply(3)["text"], "SEE YOU");
}

TEST_F(ModelTranslationHelperProgram, TheBudgetCutsALongAnswer) {
  // 40 characters of e + combining acute: 80 tokens in and a budget of 80 tokens out, of
  // which the opening tag and its line feed take 14.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "e\xCC\x81";
  // 80 - 14 leaves 66 tokens, and each character takes two, so 33 of the 40 come back. The cut
  // also loses the closing tag; the opening one must still be removed, and the reply still counts
  // as a success.
  std::string expected;
  for (int i = 0; i < 33; ++i) expected += "E\xCC\x81";
  const auto run = runHelper(translateLine(1, text) + "\n", folder_);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.reply(0)["text"], expected);
  EXPECT_EQ(run.reply(0)["ok"], true);
}

TEST_F(ModelTranslationHelperProgram, APhraseBeyondTheContextIsTooLong) {
  // The second request shows that a refused phrase does not end the program or spoil the next
  // answer.
  const auto run = runHelper(translateLine(8, std::string(900, 'a')) + "\n" + translateLine(9, "ok") + "\n", folder_);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], R"({"code":"too_long","error":"The phrase is too long for the Apple on-device model.","id":8,"ok":false})");
  EXPECT_EQ(run.reply(1)["text"], "OK");
}

TEST_F(ModelTranslationHelperProgram, AStatefulModelAnswersAlike) {
  const fs::path stateful = environment_->root() / "stateful";
  sonmark::testing::LanguageModelFolderOptions options;
  options.stateful = true;
  sonmark::testing::writeInterpreterModelFolder(stateful, options);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "e\xCC\x81";
  const auto run = runHelper(translateLine(1, "hello world") + "\n" + translateLine(2, text) + "\n", stateful);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.reply(0)["text"], "HELLO WORLD");
  // The same cut as in the budget test: 33 characters must remain, so keeping state between steps
  // may not change how tokens are counted.
  EXPECT_EQ(graphemes(run.reply(1)["text"].get<std::string>()), 33u);
}

TEST_F(ModelTranslationHelperProgram, InvalidRequests) {
  // Requests 1 to 3 can be decoded but lack a source, a target or any text, so their replies carry
  // the id. The fourth lacks its closing brace and the fifth has an action in the wrong case; both
  // are answered without an id. In the sixth neither language is supported, and the source is the
  // one named.
  const auto run = runHelper(
      "{\"id\":1,\"action\":\"translate\",\"target\":\"de\",\"text\":\"hi\"}\n"
      "{\"id\":2,\"action\":\"prewarm\",\"source\":\"en\"}\n"
      "{\"id\":3,\"action\":\"translate\",\"source\":\"en\",\"target\":\"de\",\"text\":\"\"}\n"
      "{\"id\":4,\"action\":\"check\"\n"
      "{\"id\":5,\"action\":\"CHECK\"}\n"
      "{\"id\":6,\"action\":\"translate\",\"source\":\"es\",\"target\":\"xx\",\"text\":\"hola\"}\n" +
          // A NUL byte ends what a JSON parser reads; the line is still invalid as a whole.
          std::string("{\"id\":7,\"action\":\"check\"}\0 and more\n", 36),
      folder_);
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_EQ(run.lines.size(), 7u);
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(run.lines[static_cast<std::size_t>(id - 1)],
              R"({"code":"invalid","error":"Invalid language model request.","id":)" + std::to_string(id) +
                  R"(,"ok":false})");
  }
  EXPECT_EQ(run.lines[3], R"({"code":"invalid","error":"Invalid language model request.","ok":false})");
  EXPECT_EQ(run.lines[4], R"({"code":"invalid","error":"Invalid language model request.","ok":false})");
  EXPECT_EQ(run.lines[5],
            R"({"code":"unsupported_language","error":"The Apple on-device model does not support Spanish.","id":6,"ok":false})");
  EXPECT_EQ(run.lines[6], R"({"code":"invalid","error":"Invalid language model request.","ok":false})");
}

TEST_F(ModelTranslationHelperProgram, UnavailabilityReasons) {
  const fs::path partial = environment_->root() / "partial";
  sonmark::testing::LanguageModelFolderOptions options;
  options.writeTokenizer = false;
  sonmark::testing::writeInterpreterModelFolder(partial, options);
  const fs::path broken = environment_->root() / "broken";
  sonmark::testing::writeInterpreterModelFolder(broken);
  // Overwrites one file of the bundle with text that is no archive. The temporary stream closes at
  // the end of this statement, so the damage is on disk before the program starts.
  std::ofstream(sonmark::mlmodel::moduleIdentity(broken / sonmark::modeltranslation::kLanguageModelBundle),
                std::ios::trunc)
      << "zip?";

  // A folder without its tokenizer counts as still downloading, just like an absent one, whereas a
  // complete folder with a damaged bundle is unavailable.
  const std::tuple<std::optional<fs::path>, const char*> cases[] = {
      {std::nullopt, R"("code":"not_enabled","error":"Turn on Apple Intelligence in System Settings.")"},
      {environment_->root() / "absent", R"("code":"model_not_ready","error":"The Apple on-device model is still downloading.")"},
      {partial, R"("code":"model_not_ready","error":"The Apple on-device model is still downloading.")"},
      {broken, R"("code":"unavailable","error":"The Apple on-device model is unavailable.")"},
  };
  for (const auto& [setting, reply] : cases) {
    const auto run = runHelper("{\"id\":1,\"action\":\"check\"}\n" + translateLine(2, "hi") + "\n", setting);
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.lines.size(), 2u);
    // Reply keys are in alphabetical order, so code and error can stand as one fragment ahead of
    // id and ok.
    EXPECT_EQ(run.lines[0], std::string("{") + reply + R"(,"id":1,"ok":false})");
    EXPECT_EQ(run.lines[1], std::string("{") + reply + R"(,"id":2,"ok":false})");
  }
}

TEST_F(ModelTranslationHelperProgram, EndOfInputAnswersTheRequestUnderWayFirst) {
  // The last line has no line feed: input ends while it is read, and it is still answered.
  const auto run = runHelper(translateLine(1, "first") + "\n" + translateLine(2, "last"), folder_);
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.reply(0)["text"], "FIRST");
  EXPECT_EQ(run.reply(1)["text"], "LAST");
  EXPECT_EQ(runHelper("", folder_).exitStatus, 0);
}

}  // namespace
