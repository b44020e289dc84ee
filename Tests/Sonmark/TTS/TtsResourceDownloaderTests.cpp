#include <gtest/gtest.h>

#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TtsModels.h"
#include "Sonmark/TTS/TtsResourceDownloader.h"

namespace {

using namespace sonmark;
using namespace sonmark::testing;

constexpr const char* kKokoro = "Kestrane/kokoro-82m-coreml";

TEST(TTSErrorTests, Descriptions) {
  EXPECT_STREQ(TTSError::downloadFailed("x").what(), "Download failed: x");
  EXPECT_STREQ(TTSError::corruptedModel("x").what(), "Model x is corrupted");
  EXPECT_STREQ(TTSError::modelNotFound("x").what(), "Model x not found");
  EXPECT_STREQ(TTSError::processingFailed("x").what(), "Processing failed: x");
  EXPECT_EQ(TTSError::modelNotFound("x").errorCase(), TTSError::Case::modelNotFound);
  EXPECT_EQ(TTSError::modelNotFound("x").detail(), "x");
}

TEST(TtsModelsTests, CacheRootIsMadeUnderHome) {
  ScopedTestEnvironment environment;
  const auto root = TtsModels::cacheDirectoryURL();
  EXPECT_EQ(root, environment.home() / ".cache" / "sonmark");
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_EQ(TtsModels::getCacheDirectory(), root);
  // A file standing there is left alone; creating the folder then fails later, not here.
  std::filesystem::remove(root);
  { std::ofstream(root) << "x"; }
  EXPECT_EQ(TtsModels::cacheDirectoryURL(), root);
  EXPECT_TRUE(std::filesystem::is_regular_file(root));
}

class TtsResourceDownloaderTest : public HubTest {
 protected:
  std::filesystem::path kokoroFolder() const { return environment.home() / ".cache" / "sonmark" / "Models" / "kokoro"; }
};

TEST_F(TtsResourceDownloaderTest, PresentFileNeedsNoRequest) {
  std::filesystem::create_directories(kokoroFolder());
  { std::ofstream(kokoroFolder() / "us_lexicon_cache.json") << "{}"; }
  EXPECT_EQ(TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"), kokoroFolder() / "us_lexicon_cache.json");
  EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(TtsResourceDownloaderTest, DownloadsAbsentFileWhole) {
  const std::string body(200000, 'x');
  hub.addFile(kKokoro, "us_lexicon_cache.json", body);
  const auto file = TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
  EXPECT_EQ(readFile(file), body);
  EXPECT_EQ(hub.requestCount("/Kestrane/kokoro-82m-coreml/resolve/main/us_lexicon_cache.json"), 1u);
}

TEST_F(TtsResourceDownloaderTest, FailedDownloadIsModelNotFoundAndLeavesNoFile) {
  try {
    TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
    FAIL() << "expected a TTSError";
  } catch (const TTSError& error) {
    EXPECT_EQ(error.errorCase(), TTSError::Case::modelNotFound);
    EXPECT_EQ(error.detail(),
              "Failed to download us_lexicon_cache.json: Unexpected response (status 404) while downloading "
              "us_lexicon_cache.json");
  }
  EXPECT_TRUE(std::filesystem::is_directory(kokoroFolder()));
  EXPECT_FALSE(std::filesystem::exists(kokoroFolder() / "us_lexicon_cache.json"));
}

}  // namespace
