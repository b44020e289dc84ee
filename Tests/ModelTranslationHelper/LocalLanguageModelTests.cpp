/*
 * Runs LocalLanguageModel against small model folders on disk and checks when it reports itself
 * ready, which languages it takes, what greedy decoding answers and how text turns into token ids
 * and back. The availability tests write a folder, damage or remove one part and ask for the
 * reason; reasonFor builds a new model for each question, while the test that follows a folder
 * over time keeps one. The piece tests need no folder: they build a tokenizer from bytes in
 * memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "LanguageModelFixture.h"
#include "ModelTranslationHelper/LocalLanguageModel.h"
#include "ModelTranslationHelper/Translator.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"
#include "Support/MLProgram/MLProgramConversion.h"
#include "Support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using namespace sonmark::modeltranslation;
using sonmark::testing::LanguageModelFolderOptions;
using sonmark::testing::ScopedTestEnvironment;
using sonmark::testing::writeInterpreterModelFolder;

// A new model for each call, so no result of an earlier load can hide a change on disk; no reason
// means the model is ready.
std::optional<UnavailableReason> reasonFor(std::optional<std::string> setting) {
  LocalLanguageModel model([setting] { return setting; });
  return model.availability().unavailableReason;
}

std::string respond(LocalLanguageModel& model, const std::string& instructions, const std::string& prompt,
                    std::optional<int> budget = std::nullopt) {
  auto session = model.makeSession(instructions);
  session->prewarm();
  GenerationOptions options;
  options.sampling = GenerationOptions::Sampling::greedy;
  options.maximumResponseTokens = budget;
  return session->respond(prompt, options);
}

class LocalLanguageModelTest : public ::testing::Test {
 protected:
  // Must stay above folder, whose initializer reads its root. The folder itself is not created
  // here; tests rely on it being absent at first.
  ScopedTestEnvironment environment;
  fs::path folder = environment.root() / "model";
};

TEST_F(LocalLanguageModelTest, AvailabilityReasons) {
  EXPECT_EQ(reasonFor(std::nullopt), UnavailableReason::appleIntelligenceNotEnabled);
  EXPECT_EQ(reasonFor(""), UnavailableReason::appleIntelligenceNotEnabled);
  EXPECT_EQ(reasonFor(folder.string()), UnavailableReason::modelNotReady);

  // Pass 0 leaves out the bundle, 1 the tokenizer and 2 the configuration. Each pass has its own
  // folder, so files of the one before cannot fill the gap.
  for (int missing = 0; missing < 3; ++missing) {
    const fs::path partial = environment.root() / ("partial" + std::to_string(missing));
    LanguageModelFolderOptions options;
    options.writeBundle = missing != 0;
    options.writeTokenizer = missing != 1;
    options.writeConfiguration = missing != 2;
    writeInterpreterModelFolder(partial, options);
    EXPECT_EQ(reasonFor(partial.string()), UnavailableReason::modelNotReady) << missing;
  }

  writeInterpreterModelFolder(folder);
  EXPECT_EQ(reasonFor(folder.string()), std::nullopt);
  // The bundle folder stays and only its module file goes, which still has to count as not ready.
  fs::remove(sonmark::mlmodel::moduleIdentity(folder / kLanguageModelBundle));
  EXPECT_EQ(reasonFor(folder.string()), UnavailableReason::modelNotReady);
}

TEST_F(LocalLanguageModelTest, FilesThatDoNotLoadMakeTheModelUnavailable) {
  writeInterpreterModelFolder(folder);
  const auto withConfiguration = [&](const std::string& text) {
    std::ofstream(folder / kLanguageModelConfiguration, std::ios::trunc) << text;
    return reasonFor(folder.string());
  };
  // In order: JSON cut short, no end token, an end token the vocabulary lacks, and languages given
  // as a string. The last text is valid and shows that the rest of the folder was not what failed.
  EXPECT_EQ(withConfiguration("{"), UnavailableReason::other);
  EXPECT_EQ(withConfiguration(R"({"languages": ["en"]})"), UnavailableReason::other);
  EXPECT_EQ(withConfiguration(R"({"languages": ["en"], "eos_token": "<eos>"})"), UnavailableReason::other);
  EXPECT_EQ(withConfiguration(R"({"languages": "en", "eos_token": "</s>"})"), UnavailableReason::other);
  EXPECT_EQ(withConfiguration(R"({"languages": ["en"], "eos_token": "</s>"})"), std::nullopt);

  // A model that takes one fixed length cannot decode (tried where the description is model.json).
  if (sonmark::testing::fixtureForm() == sonmark::testing::FixtureForm::torchScript) {
    const fs::path descriptionPath = folder / kLanguageModelBundle / sonmark::kModelBundleDescriptionFile;
    std::stringstream original;
    original << std::ifstream(descriptionPath).rdbuf();
    auto description = sonmark::parseModelDescription(original.str(), "LanguageModel");
    description.inputs[0].multiArrayConstraint->shapeConstraint = {};
    std::ofstream(descriptionPath, std::ios::trunc) << sonmark::serializeModelDescription(description);
    EXPECT_EQ(reasonFor(folder.string()), UnavailableReason::other);
    std::ofstream(descriptionPath, std::ios::trunc) << original.str();
    EXPECT_EQ(reasonFor(folder.string()), std::nullopt);
  }

  // A module that is present but does not load gives other, unlike an absent one, which gives
  // modelNotReady.
  std::ofstream(sonmark::mlmodel::moduleIdentity(folder / kLanguageModelBundle), std::ios::trunc) << "not a module";
  EXPECT_EQ(reasonFor(folder.string()), UnavailableReason::other);
  // Repairs the bundle, so that the tokenizer is the only thing wrong in the last check.
  writeInterpreterModelFolder(folder);

  // A tokenizer that is a link to an endless device is never read.
  fs::remove(folder / kLanguageModelTokenizer);
  // Reading /dev/zero to its end would never return. The check takes whatever reason is given and
  // only asks that there is one.
  fs::create_symlink("/dev/zero", folder / kLanguageModelTokenizer);
  EXPECT_NE(reasonFor(folder.string()), std::nullopt);
}

TEST_F(LocalLanguageModelTest, ACompiledMLProgramIsReady) {
  writeInterpreterModelFolder(folder);
  fs::remove_all(folder / kLanguageModelBundle);
  sonmark::testing::writeMLProgramBundle(folder, sonmark::testing::interpreterModel());
  EXPECT_EQ(reasonFor(folder.string()), std::nullopt);
  fs::remove(folder / kLanguageModelBundle / "model.mil");
  EXPECT_EQ(reasonFor(folder.string()), UnavailableReason::modelNotReady);
}

TEST_F(LocalLanguageModelTest, AModelThatAppearsLaterIsPickedUp) {
  // One model sees the folder absent, complete and then without its tokenizer, so an earlier
  // answer must not be kept once files change.
  LocalLanguageModel model([&] { return std::optional<std::string>(folder.string()); });
  EXPECT_EQ(model.availability().unavailableReason, UnavailableReason::modelNotReady);
  writeInterpreterModelFolder(folder);
  EXPECT_TRUE(model.availability().isAvailable());
  fs::remove(folder / kLanguageModelTokenizer);
  EXPECT_EQ(model.availability().unavailableReason, UnavailableReason::modelNotReady);
}

TEST_F(LocalLanguageModelTest, LanguagesAndLocaleSupport) {
  writeInterpreterModelFolder(folder);
  LocalLanguageModel model([&] { return std::optional<std::string>(folder.string()); });
  ASSERT_TRUE(model.availability().isAvailable());
  EXPECT_EQ(model.supportedLanguages(), (std::vector<std::string>{"de", "en-GB", "en-US", "fr", "ja"}));
  // Only the language has to match, without regard to case, region or separator: en-AU is taken
  // because en-GB and en-US are listed.
  for (const char* identifier : {"en", "en-AU", "EN_us", "de-CH", "ja"}) EXPECT_TRUE(model.supportsLocale(identifier)) << identifier;
  for (const char* identifier : {"es", "", "xx", "-"}) EXPECT_FALSE(model.supportsLocale(identifier)) << identifier;
}

// The parameter chooses the stateful model, so each decoding test runs with and without kept
// history and expects the same text.
class GreedyDecoding : public LocalLanguageModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GreedyDecoding, AnswerFromTheModel) {
  LanguageModelFolderOptions folderOptions;
  folderOptions.stateful = GetParam();
  writeInterpreterModelFolder(folder, folderOptions);
  LocalLanguageModel model([&] { return std::optional<std::string>(folder.string()); });
  ASSERT_TRUE(model.availability().isAvailable());
  // The model writes one token per character, 14 for the opening tag and its line feed. The budget
  // of 16 further down therefore leaves two letters, AB; a prompt without tags makes the end token
  // come first.
  EXPECT_EQ(respond(model, instructionsText("en", "de"), promptText("de", "hello world", "")),
            "<translation>\nHELLO WORLD\n</translation>");
  // The model stops at once when the prompt has no transcript.
  EXPECT_EQ(respond(model, "Be brief.", "nothing to do"), "");
  // The budget cuts the answer.
  EXPECT_EQ(respond(model, "", promptText("de", "abc", ""), 16), "<translation>\nAB");
}

INSTANTIATE_TEST_SUITE_P(StatelessAndStateful, GreedyDecoding, ::testing::Bool());

TEST_P(GreedyDecoding, PromptBeyondTheContextFailsWithTheNeedleWord) {
  LanguageModelFolderOptions options;
  options.contextSize = 200;
  options.stateful = GetParam();
  writeInterpreterModelFolder(folder, options);
  LocalLanguageModel model([&] { return std::optional<std::string>(folder.string()); });
  ASSERT_TRUE(model.availability().isAvailable());
  try {
    respond(model, instructionsText("en", "de"), promptText("de", "hi", ""));
    FAIL() << "expected the context to overflow";
  } catch (const GenerationError& error) {
    EXPECT_EQ(error.errorCase(), GenerationError::Case::exceededContextWindowSize);
    EXPECT_NE(std::string(error.what()).find("exceededContextWindowSize"), std::string::npos);
  }
  // A short prompt whose answer would overflow the context fails too, rather than being cut.
  try {
    // At least 102 prompt tokens, the letters and both tags, and an answer of 14 + 100 + 15 = 129
    // exceed the 200 of the context.
    respond(model, "", promptText("de", std::string(100, 'a'), ""));
    FAIL() << "expected the context to overflow";
  } catch (const GenerationError& error) {
    EXPECT_EQ(error.errorCase(), GenerationError::Case::exceededContextWindowSize);
  }
}

TEST(PieceDecoding, BlanksBytesAndIllFormedSequences) {
  const std::string bytes = sonmark::testing::sentencePieceModelBytes(sonmark::testing::interpreterVocabulary());
  const sonmark::SentencePieceTokenizer tokenizer(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const auto id = [&](const std::string& piece) { return tokenizer.pieceToId().at(piece); };
  // C3 and A9 come out joined as one character. A lone C3 becomes U+FFFD, and ids outside the
  // vocabulary, such as -1 and 100000, add nothing.
  EXPECT_EQ(decodePieces(tokenizer, {id("\xE2\x96\x81"), id("H"), id("i"), id("\xE2\x96\x81"), id("<0xC3>"), id("<0xA9>")}),
            " Hi \xC3\xA9");
  EXPECT_EQ(decodePieces(tokenizer, {id("a"), id("<0xC3>")}), "a\xEF\xBF\xBD");
  EXPECT_EQ(decodePieces(tokenizer, {id("<0x0A>"), -1, 100000}), "\n");
}

}  // namespace

namespace {

TEST(PieceEncoding, ScalarsWithoutPiecesFallBackToBytes) {
  // The literal is split before ab because a and b are hex digits and would be read as part of the
  // \x81 escape. Entries without a type are normal pieces.
  const std::string bytes = sonmark::testing::sentencePieceModelBytes({
      {"<unk>", 0, 2}, {"\xE2\x96\x81", -1}, {"a", -1}, {"b", -1}, {"c", -1}, {"d", -1},
      {"\xE2\x96\x81" "ab", -1}, {"<0x0A>", 0, 6}, {"<0xC3>", 0, 6}, {"<0xA9>", 0, 6},
  });
  const sonmark::SentencePieceTokenizer tokenizer(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const auto ids = [&](std::initializer_list<const char*> pieces) {
    std::vector<int> out;
    for (const char* piece : pieces) out.push_back(tokenizer.pieceToId().at(piece));
    return out;
  };
  const std::string blank = "\xE2\x96\x81";
  // A blank is put before the start of the text but not after a byte piece: in the second case c
  // and d follow the line feed directly, and in the third the lone blank comes first, so ab cannot
  // match its joined piece.
  const std::pair<std::string, std::vector<int>> cases[] = {
      {"ab cd", tokenizer.encode("ab cd")},
      {"ab\ncd", ids({"\xE2\x96\x81" "ab", "<0x0A>", "c", "d"})},
      {"\nab", ids({"\xE2\x96\x81", "<0x0A>", "a", "b"})},
      {"\xC3\xA9 ab", ids({"\xE2\x96\x81", "<0xC3>", "<0xA9>", "\xE2\x96\x81" "ab"})},
      {"axb", ids({"\xE2\x96\x81", "a", "b"})},  // no byte piece for "x": dropped, as encode() drops it
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(encodeText(tokenizer, text), expected) << text;
  }
  EXPECT_EQ(decodePieces(tokenizer, encodeText(tokenizer, "ab\ncd \xC3\xA9")), " ab\ncd \xC3\xA9");
}

}  // namespace

namespace {

TEST(PieceEncoding, TextNeverBecomesTheEndTokenOrAByte) {
  const std::string bytes = sonmark::testing::sentencePieceModelBytes({
      {"</s>", 0, 3}, {"<0x41>", 0, 6}, {"\xE2\x96\x81", -1}, {"<", -1}, {"/", -1}, {"s", -1}, {">", -1},
      {"0", -1}, {"x", -1}, {"4", -1}, {"1", -1},
  });
  const sonmark::SentencePieceTokenizer tokenizer(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const int end = tokenizer.pieceToId().at("</s>");
  // The library's encoder alone would read the text as the end token.
  const auto plain = tokenizer.encode("</s>");
  // The end token scores 0 and the four characters -4 together, so the plain encoder prefers it.
  // Without this check the test could pass on text that never posed the problem.
  ASSERT_EQ(std::count(plain.begin(), plain.end(), end), 1);
  for (const char* text : {"</s>", "s</s><0x41>"}) {
    const auto ids = encodeText(tokenizer, text, end);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), end), 0) << text;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer.pieceToId().at("<0x41>")), 0) << text;
    // The text comes back letter for letter, after the blank that encoding puts in front.
    EXPECT_EQ(decodePieces(tokenizer, ids), std::string(" ") + text);
  }
}

}  // namespace
