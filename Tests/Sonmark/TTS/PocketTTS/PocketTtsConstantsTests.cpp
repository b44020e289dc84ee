/*
 * Checks how the PocketTTS constants loader reads its float files, tokenizer and voice prompts,
 * and what it reports when one of them is absent or has the wrong size. Most tests write files
 * into a temporary folder, then replace or remove one at a time and load again. Failures are
 * compared field by field through the caught LoadError: its case, the name it carries, and the
 * expected and actual sizes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sonmark/TTS/PocketTTS/PocketTtsConstants.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fixtures = testing::pockettts;
using LoadError = PocketTtsConstantsLoader::LoadError;

// Replaces an existing file. The stream is a temporary that closes at the end of the statement, so
// the loader that runs next finds all the bytes on disk.
void writeBytes(const std::filesystem::path& file, std::size_t size, char fill = '\0') {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, fill);
}

// Returns a copy of the error so that its fields can be checked after the catch. If nothing is
// thrown, the failure is recorded and a placeholder is returned, which lets the test carry on.
// Other exception types are not caught.
template <class F>
LoadError loadError(F&& body) {
  try {
    body();
  } catch (const LoadError& error) {
    return error;
  }
  ADD_FAILURE() << "no LoadError";
  return LoadError::fileNotFound("");
}

class PocketTtsConstantsTest : public ::testing::Test {
 protected:
  std::filesystem::path constants() const { return folder.path() / "constants_bin"; }

  testing::TemporaryDirectory folder;
  testing::ScopedLogCapture log;
};

TEST(PocketTtsErrorTest, DescriptionsOfTheFourCases) {
  EXPECT_STREQ(PocketTTSError::downloadFailed("x").what(), "Download failed: x");
  EXPECT_STREQ(PocketTTSError::corruptedModel("x").what(), "Model x is corrupted");
  EXPECT_STREQ(PocketTTSError::modelNotFound("PocketTTS model not initialized").what(),
               "Model PocketTTS model not initialized not found");
  EXPECT_STREQ(PocketTTSError::processingFailed("x").what(), "Processing failed: x");
  EXPECT_STREQ(LoadError::invalidSize("bos_emb", 32, 33).what(), "Invalid size for bos_emb: expected 32, got 33");
}

TEST_F(PocketTtsConstantsTest, LoadsTheBundleAndLogsTheFolderName) {
  fixtures::writeConstants(folder.path());
  const auto bundle = PocketTtsConstantsLoader::load(folder.path());
  ASSERT_EQ(bundle->bosEmbedding.size(), 32u);
  EXPECT_EQ(bundle->bosEmbedding[0], fixtures::kNoEos);
  // 4097024 values are 4001 rows of 1024. Index 4000 × 1024 is the start of the last row, which
  // the fixture marks with its row number.
  ASSERT_EQ(bundle->textEmbedTable.size(), 4097024u);
  EXPECT_EQ(bundle->textEmbedTable[4000 * 1024], 4000.0f);
  EXPECT_EQ(bundle->tokenizer->encode("ab c").size(), 5u);
  EXPECT_TRUE(log.sink().contains("Loaded PocketTTS constants from " + folder.path().filename().string()));
}

TEST_F(PocketTtsConstantsTest, FloatFileSizes) {
  fixtures::writeConstants(folder.path());
  struct Case {
    std::size_t bytes;
    long long actual;  // -1: accepted
  };
  // The count is the byte size divided by 4, with a remainder dropped: 130 bytes give 32 floats
  // and are accepted, 127 give 31 and 132 give 33, and both are refused.
  for (const Case& c : {Case{130, -1}, Case{128, -1}, Case{127, 31}, Case{132, 33}, Case{0, 0}}) {
    writeBytes(constants() / "bos_emb.bin", c.bytes);
    if (c.actual < 0) {
      EXPECT_EQ(PocketTtsConstantsLoader::load(folder.path())->bosEmbedding.size(), 32u) << c.bytes;
      continue;
    }
    const auto error = loadError([&] { PocketTtsConstantsLoader::load(folder.path()); });
    EXPECT_EQ(error.errorCase(), LoadError::Case::invalidSize) << c.bytes;
    EXPECT_EQ(error.text(), "bos_emb");
    EXPECT_EQ(error.expected(), 32);
    EXPECT_EQ(error.actual(), c.actual);
  }
  // The loop left bos_emb.bin empty. It needs its 128 bytes back, or the loader would report it
  // instead of the table. The table is then made one float short of 4097024.
  writeBytes(constants() / "bos_emb.bin", 128);
  writeBytes(constants() / "text_embed_table.bin", 16388096 - 4);
  const auto table = loadError([&] { PocketTtsConstantsLoader::load(folder.path()); });
  EXPECT_EQ(table.text(), "text_embed_table");
  EXPECT_EQ(table.expected(), 4097024);
  EXPECT_EQ(table.actual(), 4097023);
}

TEST_F(PocketTtsConstantsTest, MissingFilesAndABadTokenizer) {
  fixtures::writeConstants(folder.path());
  std::filesystem::remove(constants() / "tokenizer.model");
  auto error = loadError([&] { PocketTtsConstantsLoader::load(folder.path()); });
  EXPECT_EQ(error.errorCase(), LoadError::Case::fileNotFound);
  EXPECT_EQ(error.text(), "tokenizer.model");

  writeBytes(constants() / "tokenizer.model", 3, '\xFF');
  error = loadError([&] { PocketTtsConstantsLoader::load(folder.path()); });
  EXPECT_EQ(error.errorCase(), LoadError::Case::tokenizerLoadFailed);

  // The tokenizer is still unreadable at this point, yet the error names bos_emb, so that file is
  // checked before the tokenizer is loaded.
  std::filesystem::remove(constants() / "bos_emb.bin");
  error = loadError([&] { PocketTtsConstantsLoader::load(folder.path()); });
  EXPECT_EQ(error.errorCase(), LoadError::Case::fileNotFound);
  EXPECT_EQ(error.text(), "bos_emb");
}

// A prompt must hold between 1 and 250 whole frames of 1024 floats, or 4096 bytes each. One stray
// byte is dropped, so 4097 bytes still make one frame. Too few or uneven values are reported in
// floats, as with 5000 bytes, which give 1250 against 1024. Too many frames are reported in
// frames, 251 against 250.
TEST_F(PocketTtsConstantsTest, VoiceFileSizes) {
  struct Case {
    std::size_t bytes;
    int frames;             // accepted with this many frames, or 0
    long long expected = 0; // else the invalidSize figures
    long long actual = 0;
  };
  const Case cases[] = {
      {0, 0, 1024, 0},         {3, 0, 1024, 0},       {4096, 1},
      {4097, 1},               {250 * 4096, 250},     {251 * 4096, 0, 250, 251},
      {5000, 0, 1024, 1250},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for every case, so each load must read it again from disk.
    writeBytes(constants() / "alba_audio_prompt.bin", c.bytes);
    if (c.frames > 0) {
      const auto voice = PocketTtsConstantsLoader::loadVoice("alba", folder.path());
      EXPECT_EQ(voice.promptLength, c.frames) << c.bytes;
      EXPECT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024);
      continue;
    }
    const auto error = loadError([&] { PocketTtsConstantsLoader::loadVoice("alba", folder.path()); });
    EXPECT_EQ(error.errorCase(), LoadError::Case::invalidSize) << c.bytes;
    EXPECT_EQ(error.text(), "alba_audio_prompt");
    EXPECT_EQ(error.expected(), c.expected) << c.bytes;
    EXPECT_EQ(error.actual(), c.actual) << c.bytes;
  }
  EXPECT_TRUE(log.sink().contains("Loaded PocketTTS voice 'alba' conditioning data"));
}

TEST_F(PocketTtsConstantsTest, VoiceNamesAreCleaned) {
  std::filesystem::create_directories(constants());
  std::ofstream(constants() / "alba_audio_prompt.bin", std::ios::binary) << fixtures::voicePromptBytes(1);
  // Spaces, slashes and dots are dropped, which turns this name into "alba" and finds the file
  // written above.
  EXPECT_EQ(PocketTtsConstantsLoader::loadVoice(" a/l.b a.", folder.path()).promptLength, 1);
  // Accented letters, underscores and digits of other scripts are kept, while the hyphen and the
  // dot go.
  EXPECT_EQ(PocketTtsConstantsLoader::cleanVoiceName("Zoë_٣-x.y"), "Zoë_٣xy");

  // Nothing is left of this name after cleaning, so it is refused and the message quotes it as it
  // was given. "bob" is a usable name without a file, so its error carries the file's stem.
  auto error = loadError([&] { PocketTtsConstantsLoader::loadVoice("./..", folder.path()); });
  EXPECT_EQ(error.errorCase(), LoadError::Case::fileNotFound);
  EXPECT_EQ(error.text(), "invalid voice name: ./..");
  error = loadError([&] { PocketTtsConstantsLoader::loadVoice("bob", folder.path()); });
  EXPECT_EQ(error.text(), "bob_audio_prompt");
}

}  // namespace
}  // namespace sonmark
