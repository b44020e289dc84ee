/*
 * Runs the PocketTTS manager against a fake hub, from download through synthesis to memory, stream
 * and file, and covers cloned voices as well. The fixture writes a model repository for the hub
 * before each test, and the managers keep their downloads under a private root. Synthesis needs
 * initialize() first, while cloning works without it. The last two tests check that a failed save
 * leaves an earlier file as it was.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Sonmark/ModelDownload/AssetDownloader.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/Platform/FileError.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsManager.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace fixtures = testing::pockettts;

class PocketTtsManagerTest : public testing::HubTest {
 protected:
  // The encoder is included because the cloning tests need it. The repository has to be in the
  // hub's folder before a manager asks for it.
  void SetUp() override {
    fixtures::RepositoryOptions options;
    options.withEncoder = true;
    options.bosOffset = -3.5f;  // end of speech at the first step: short syntheses
    fixtures::writeRepository(hub.repoFolder(fixtures::kRepoId), options);
  }
  fs::path root() const { return environment.root() / "cache"; }
};

TEST_F(PocketTtsManagerTest, NothingRunsBeforeInitialize) {
  PocketTtsManager manager("alba", root());
  EXPECT_FALSE(manager.isAvailable());
  const std::string text = "Model PocketTTS model not initialized not found";
  testing::expectError<PocketTTSError>([&] { manager.synthesize("Hi"); }, text);
  testing::expectError<PocketTTSError>([&] { manager.synthesizeDetailed("Hi"); }, text);
  testing::expectError<PocketTTSError>([&] { manager.synthesizeStreaming("Hi"); }, text);
  testing::expectError<PocketTTSError>([&] { manager.synthesizeToFile("Hi", root() / "x.wav"); }, text);
  EXPECT_FALSE(manager.isVoiceCloningAvailable());
  // The refused calls and the question about voice cloning must not have started a download.
  EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(PocketTtsManagerTest, InitializeSynthesizeAndReinitializeWithoutFileAccess) {
  PocketTtsManager manager("alba", root());
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(log.sink().contains("PocketTtsManager initialized"));
  const auto detailed = manager.synthesizeDetailed("Hi");
  EXPECT_EQ(detailed.frameCount, 5);
  // A WAV header of 44 bytes and five frames of 1920 samples at two bytes each: 44 + 19200 =
  // 19244.
  EXPECT_EQ(manager.synthesize("Hi").size(), 44u + 5 * 1920 * 2);

  std::size_t frames = 0;
  auto stream = manager.synthesizeStreaming("Hi");
  while (stream.next()) ++frames;
  EXPECT_EQ(frames, 5u);

  // The default voice is used when a call names none.
  manager.setDefaultVoice("bob");
  // The hub has no prompt for "bob", so the 404 that names it proves that the new default was
  // used.
  testing::expectError<AssetDownloader::Error>([&] { manager.synthesize("Hi"); },
                                               "Unexpected response (status 404) while downloading bob voice prompt");

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  hub.clearRequests();
  // With the files deleted and the request list emptied, a second initialize() that read from disk
  // or downloaded again would be noticed. It must get by with what the process still holds, and
  // must not recreate the folder.
  fs::remove_all(root());
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(hub.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(PocketTtsManagerTest, ClonesWithoutInitializeAndSynthesizesTheVoice) {
  PocketTtsManager manager("alba", root());
  // 48000 samples at 1920 per frame make 25 prompt frames. Cloning loads what it needs by itself
  // but does not make the manager available for synthesis.
  const auto voice = manager.cloneVoice(std::vector<float>(48000, 0.25f));
  EXPECT_EQ(voice.promptLength, 25);
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_TRUE(manager.isVoiceCloningAvailable());

  const auto file = environment.root() / "voice.bin";
  // Saving and loading must return the same prompt values, compared exactly.
  manager.saveClonedVoice(voice, file);
  EXPECT_EQ(manager.loadClonedVoice(file).audioPrompt, voice.audioPrompt);

  manager.initialize();
  EXPECT_EQ(manager.synthesize("Hi", voice).size(), 44u + 5 * 1920 * 2);
  std::size_t frames = 0;
  auto stream = manager.synthesizeStreaming("Hi", voice);
  while (stream.next()) ++frames;
  EXPECT_EQ(frames, 5u);
}

TEST_F(PocketTtsManagerTest, SynthesizeToFileReplacesTheFileOnlyOnSuccess) {
  PocketTtsManager manager("alba", root());
  manager.initialize();
  const auto file = environment.root() / "out.wav";
  std::ofstream(file) << "old";
  // The cleaned name is empty, so the call fails, and the three bytes of "old" must still be
  // there.
  testing::expectError<PocketTTSError>([&] { manager.synthesizeToFile("Hi", file, "./.."); },
                                       "Processing failed: Invalid voice name: ./..");
  EXPECT_EQ(fs::file_size(file), 3u);

  manager.synthesizeToFile("Hi", file);
  // libsndfile wants the format field zeroed before a file is opened for reading, and fills the
  // struct in sf_open, so it can still be checked after sf_close.
  SF_INFO info{};
  SNDFILE* wav = sf_open(file.c_str(), SFM_READ, &info);
  ASSERT_NE(wav, nullptr);
  sf_close(wav);
  EXPECT_EQ(info.samplerate, 24000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // libsndfile counts one sample per channel as a frame, so this is 5 × 1920 = 9600 samples and
  // not the five synthesis frames.
  EXPECT_EQ(info.frames, 5 * 1920);
  EXPECT_TRUE(log.sink().contains("Saved synthesized audio to: out.wav"));
}

// Each way of saving runs twice on the same path: once freely, to make the earlier file, and once
// under a size limit that cuts the write short.
TEST_F(PocketTtsManagerTest, ASaveThatFailsPartWayKeepsTheEarlierFile) {
  PocketTtsManager manager("alba", root());
  manager.initialize();
  const auto voice = manager.cloneVoice(std::vector<float>(48000, 0.25f));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> save;
  };
  const Case cases[] = {
      {"synthesized audio", [&](const fs::path& file) { manager.synthesizeToFile("Hi", file); }},
      {"a cloned voice", [&](const fs::path& file) { manager.saveClonedVoice(voice, file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = environment.root() / "saved";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / "out.bin";
    c.save(file);
    const std::string earlier = readFile(file);
    // The file must be larger than the 100-byte limit below, or the second save would fit and not
    // fail.
    ASSERT_GT(earlier.size(), 100u);
    {
      // A full disk, as a file-size limit shows it: the write stops after 100 bytes.
      const testing::ScopedFileSizeLimit limit(100);
      testing::expectError<FileError>([&] { c.save(file); }, "Cannot write file: " + file.string());
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary content.
    EXPECT_TRUE(readFile(file) == earlier) << "the earlier file changed";
    // A partly written temporary file left in the folder would show up as a second entry.
    EXPECT_EQ(testing::sortedEntries(folder), std::vector<std::string>{"out.bin"});
  }
}

}  // namespace
}  // namespace sonmark
