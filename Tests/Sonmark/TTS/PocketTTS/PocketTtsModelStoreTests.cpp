/*
 * Checks how PocketTtsModelStore and PocketTtsResourceDownloader fill a cache folder from the hub
 * and load from it. A test publishes a fixture repository on the test hub, lets the store or
 * downloader fetch it, then looks at the files on disk, the requests the hub counted and the log.
 * Models and constants come with loadIfNeeded, single voices when they are asked for, and the Mimi
 * encoder through its own call. Clearing the request list between steps is what lets a later count
 * of 0 prove that the cache was used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "Sonmark/ModelDownload/AssetDownloader.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace fixtures = testing::pockettts;

class PocketTtsModelStoreTest : public testing::HubTest {
 protected:
  // The encoder is published whatever the options say, so when it is absent from the cache, the
  // store left it out and the hub did not lack it.
  void publish(fixtures::RepositoryOptions options = {}) {
    options.withEncoder = true;
    fixtures::writeRepository(hub.repoFolder(fixtures::kRepoId), options);
  }
  fs::path root() const { return environment.root() / "cache"; }
  fs::path repository() const { return root() / "Models" / "pocket-tts"; }
  bool logged(const std::string& text) { return log.sink().contains(text); }
};

TEST_F(PocketTtsModelStoreTest, DownloadsIntoTheGivenFolderAndLoadsOnce) {
  publish();
  PocketTtsModelStore store(root());
  store.loadIfNeeded();
  EXPECT_TRUE(fs::exists(repository() / "cond_step.mlmodelc"));
  EXPECT_EQ(store.repoDir(), repository());
  EXPECT_NE(store.condStep(), nullptr);
  EXPECT_NE(store.mimiDecoder(), nullptr);
  EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
  EXPECT_EQ(store.condStep()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_TRUE(logged("Downloading PocketTTS models from HuggingFace..."));
  EXPECT_TRUE(logged("Loaded flow_decoder.mlmodelc"));
  EXPECT_TRUE(logged("PocketTTS constants loaded"));
  // The model set leaves the encoder out; it counts once it is on disk.
  EXPECT_FALSE(store.isMimiEncoderAvailable());
  // Only the folder is copied and nothing is loaded, so availability is read from disk at the time
  // of the call, not remembered from loadIfNeeded.
  fs::copy(hub.repoFolder(fixtures::kRepoId) / "mimi_encoder.mlmodelc", repository() / "mimi_encoder.mlmodelc",
           fs::copy_options::recursive);
  EXPECT_TRUE(store.isMimiEncoderAvailable());

  hub.clearRequests();
  // With the folder gone, a second load that read files would fail, and one that checked the cache
  // would download again and show up in the requests.
  fs::remove_all(repository());
  store.loadIfNeeded();  // loaded: no file access
  EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(PocketTtsModelStoreTest, DefaultCacheRootAndCachedRepositories) {
  // The five required entries present, "constants_bin" empty: nothing is fetched.
  const fs::path home = environment.home() / ".cache" / "sonmark" / "Models" / "pocket-tts";
  // Empty folders are enough because ensureModels looks for the entries and does not open them; a
  // damaged model would only show when it is loaded.
  fs::create_directories(home / "constants_bin");
  for (const char* name : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc"}) {
    fs::create_directories(home / name);
  }
  EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(std::nullopt), home);
  EXPECT_TRUE(logged("PocketTTS models found in cache"));
  EXPECT_EQ(hub.requests().size(), 0u);

  fs::remove_all(environment.home() / ".cache");
  publish();
  EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(std::nullopt), home);
  EXPECT_TRUE(fs::exists(home / "constants_bin" / "bos_emb.bin"));
}

TEST_F(PocketTtsModelStoreTest, FailedConstantsAreLoadedByALaterCall) {
  publish();
  // Removed on the hub before the first download, so the cache never receives it. The models load
  // before the constants, which is why condStep() works after the throw while constants() still
  // fails.
  fs::remove(hub.repoFolder(fixtures::kRepoId) / "constants_bin" / "bos_emb.bin");
  PocketTtsModelStore store(root());
  EXPECT_THROW(store.loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
  EXPECT_NE(store.condStep(), nullptr);
  testing::expectError<PocketTTSError>([&] { store.constants(); }, "Model PocketTTS constants not loaded not found");

  // The second call does not count the store as loaded: it loads the constants once they exist.
  EXPECT_THROW(store.loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
  // Written straight into the cache, so the next call finds the constants on disk without the hub
  // having them.
  fixtures::writeConstants(repository());
  store.loadIfNeeded();
  EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
}

TEST_F(PocketTtsModelStoreTest, AccessorsBeforeLoading) {
  PocketTtsModelStore store(root());
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // Nothing is published here, so an accessor that tried to download instead of throwing would
  // give another error. voiceData reports the repository because it needs that folder to find the
  // prompt.
  const Case cases[] = {
      {[&] { store.condStep(); }, "PocketTTS cond_step model not loaded"},
      {[&] { store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
      {[&] { store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
      {[&] { store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
      {[&] { store.constants(); }, "PocketTTS constants not loaded"},
      {[&] { store.repoDir(); }, "PocketTTS repository not loaded"},
      {[&] { store.voiceData("alba"); }, "PocketTTS repository not loaded"},
      {[&] { store.mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
      {[&] { store.cloneVoice(std::vector<float>(24000)); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
  };
  for (const auto& c : cases) testing::expectError<PocketTTSError>(c.call, "Model " + c.text + " not found");
  EXPECT_FALSE(store.isMimiEncoderAvailable());
}

TEST_F(PocketTtsModelStoreTest, VoicesAreCachedByTheirRequestedName) {
  fixtures::RepositoryOptions options;
  options.voices = {"alba", "Alba"};
  publish(options);
  PocketTtsModelStore store(root());
  store.loadIfNeeded();
  hub.clearRequests();

  EXPECT_EQ(store.voiceData("al ba").promptLength, 2);  // reads alba_audio_prompt.bin
  // Has to come before the file is removed, so that the voice is already held under this exact
  // name.
  EXPECT_EQ(store.voiceData("alba").promptLength, 2);
  fs::remove(repository() / "constants_bin" / "alba_audio_prompt.bin");
  EXPECT_EQ(store.voiceData("alba").promptLength, 2);  // cached
  EXPECT_EQ(store.voiceData("Alba").promptLength, 2);  // another entry, its own file
  EXPECT_EQ(hub.fileRequestCount(), 0u);

  // A voice missing on disk is fetched once.
  std::ofstream(hub.repoFolder(fixtures::kRepoId) / "constants_bin" / "marius_audio_prompt.bin", std::ios::binary)
      << fixtures::voicePromptBytes(3);
  // Three frames of 1024 floats are 3 × 1024 × 4 = 12288 bytes, the 12 KB of the log line.
  EXPECT_EQ(store.voiceData("marius").promptLength, 3);
  EXPECT_EQ(hub.requestCount("marius_audio_prompt.bin"), 1u);
  EXPECT_TRUE(logged("Downloaded voice 'marius' (12 KB)"));
  EXPECT_EQ(hub.requests().back().authorization, std::nullopt);

  // A name that cannot form a file name is refused with PocketTTSError, whereas a well-formed name
  // the hub does not know gets the downloader's 404 error and leaves no file behind.
  testing::expectError<PocketTTSError>([&] { store.voiceData("./.."); },
                                       "Processing failed: Invalid voice name: ./..");
  testing::expectError<AssetDownloader::Error>(
      [&] { store.voiceData("x"); }, "Unexpected response (status 404) while downloading x voice prompt");
  EXPECT_FALSE(fs::exists(repository() / "constants_bin" / "x_audio_prompt.bin"));
}

TEST_F(PocketTtsModelStoreTest, AWebPageIsNeverKeptAsAVoicePrompt) {
  const fs::path prompt = repository() / "constants_bin" / "alba_audio_prompt.bin";
  fs::create_directories(prompt.parent_path());
  const std::string page(100, ' ');  // 25 values: no whole frame
  // Status 200 makes the download itself succeed, so only the size check can catch the page. The
  // body is 15 + 100 = 115 bytes, which is 28 whole floats and 3 bytes over, hence "got 28" in the
  // message.
  hub.failRequests(200, "/resolve/main/constants_bin/", 1, "<!DOCTYPE html>" + page, "text/html");
  testing::expectError<PocketTtsConstantsLoader::LoadError>(
      [&] { PocketTtsResourceDownloader::ensureVoice("alba", repository()); },
      "Invalid size for alba_audio_prompt: expected 1024, got 28");
  EXPECT_TRUE(fs::is_empty(prompt.parent_path()));

  // The next call asks again, and a page kept by an earlier version is dropped the same way.
  publish();
  EXPECT_EQ(PocketTtsResourceDownloader::ensureVoice("alba", repository()).promptLength, 2);
  std::ofstream(prompt, std::ios::binary | std::ios::trunc) << "<!DOCTYPE html>" << page;
  EXPECT_EQ(PocketTtsResourceDownloader::ensureVoice("alba", repository()).promptLength, 2);
  // One request got the page, one the real prompt, and one replaced the prompt that was
  // overwritten on disk. A cached file is therefore checked on each call, not trusted for being
  // there.
  EXPECT_EQ(hub.requestCount("alba_audio_prompt.bin"), 3u);
  EXPECT_TRUE(logged("Removing unusable alba voice prompt at " + prompt.string() +
                     ": Invalid size for alba_audio_prompt: expected 1024, got 28"));
}

TEST_F(PocketTtsModelStoreTest, AnEndlessBodyStopsAtTheVoicePromptReadersBound) {
  fs::create_directories(repository() / "constants_bin");
  for (const bool declaredLength : {true, false}) {
    // With a declared length the size is known before the body arrives; without one it shows only
    // as the bytes are counted, so both ways need the bound. The limit is 250 × 1024 × 4 = 1024000
    // bytes plus 3. The size_t matters, as 3 << 30 does not fit a 32-bit int.
    hub.setEndlessFiles(std::size_t{3} << 30, declaredLength);
    testing::expectError<URLResponseTooLargeError>(
        [&] { PocketTtsResourceDownloader::ensureVoice("alba", repository()); },
        "The response is larger than 1024003 bytes");
    EXPECT_TRUE(fs::is_empty(repository() / "constants_bin"));
  }
}

TEST_F(PocketTtsModelStoreTest, MimiEncoderIsFetchedOnDemand) {
  publish();
  PocketTtsModelStore store(root());
  EXPECT_FALSE(store.isMimiEncoderAvailable());
  store.loadMimiEncoderIfNeeded();
  // The whole model set first, then the encoder's folder.
  const auto lines = infoLines();
  const auto models = std::find(lines.begin(), lines.end(), "Downloading PocketTTS models from HuggingFace...");
  const auto encoder = std::find(lines.begin(), lines.end(), "Downloading Mimi encoder for voice cloning...");
  // The two checks together also prove that the first line exists: if it were missing, models
  // would equal lines.end() and could not come before encoder.
  EXPECT_LT(models, encoder);
  EXPECT_NE(encoder, lines.end());
  EXPECT_TRUE(fs::exists(repository() / "mimi_encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(store.repoDir(), repository());
  EXPECT_TRUE(store.isMimiEncoderAvailable());
  EXPECT_TRUE(logged("Loading Mimi encoder for voice cloning..."));

  // 24000 samples are 12.5 frames of 1920, and the prompt has 13, so a part frame at the end
  // counts as a frame.
  const auto voice = store.cloneVoice(std::vector<float>(24000, 0.5f));
  EXPECT_EQ(voice.promptLength, 13);
  // Generation models are not loaded by cloning.
  testing::expectError<PocketTTSError>([&] { store.condStep(); }, "Model PocketTTS cond_step model not loaded not found");

  hub.clearRequests();
  // A new store has nothing in memory, so having no requests shows that it took the encoder from
  // the folder the first store filled.
  PocketTtsModelStore again(root());
  again.loadMimiEncoderIfNeeded();
  EXPECT_EQ(hub.requests().size(), 0u);
  EXPECT_TRUE(logged("Mimi encoder found in cache"));
}

}  // namespace
}  // namespace sonmark
