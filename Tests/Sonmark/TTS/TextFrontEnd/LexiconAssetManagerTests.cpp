/*
 * Checks that the lexicon cache is fetched from a local test hub only when it is absent, and that
 * a failed download leaves a warning and no exception. Each test prepares the folder, the hub or
 * the registry address first, then calls ensureCoreAssets and inspects the requests, the log and
 * the disk.
 */
#include <gtest/gtest.h>

#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/TTS/TextFrontEnd/LexiconAssetManager.h"

namespace {

using namespace sonmark;
using namespace sonmark::testing;

// The smallest file the lexicon reader takes.
constexpr const char* kLexicon = R"({"lower": {}, "caseSensitive": {}})";

class LexiconAssetManagerTest : public HubTest {
 protected:
  std::filesystem::path lexiconFile() const {
    return environment.home() / ".cache" / "sonmark" / "Models" / "kokoro" / "us_lexicon_cache.json";
  }
};

TEST_F(LexiconAssetManagerTest, PresentFileMeansNoRequestAndNoLog) {
  // An output stream does not create folders, so the parent must exist before the file is written.
  std::filesystem::create_directories(lexiconFile().parent_path());
  { std::ofstream(lexiconFile()) << kLexicon; }
  LexiconAssetManager().ensureCoreAssets();
  EXPECT_EQ(hub.requests().size(), 0u);
  EXPECT_TRUE(log.sink().entries().empty());
}

TEST_F(LexiconAssetManagerTest, ServedFileArrivesWhole) {
  hub.addFile("Kestrane/kokoro-82m-coreml", "us_lexicon_cache.json", kLexicon);
  LexiconAssetManager().ensureCoreAssets();
  EXPECT_EQ(readFile(lexiconFile()), kLexicon);
  EXPECT_TRUE(warningLines().empty());
}

TEST_F(LexiconAssetManagerTest, MissingFileOnTheHubIsOnlyAWarning) {
  // Nothing was added to the hub, so the request is answered with 404.
  LexiconAssetManager().ensureCoreAssets();
  const auto warnings = warningLines();
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(warnings[0].rfind("Failed to download lexicon cache: Model Failed to download us_lexicon_cache.json: ", 0), 0u);
  EXPECT_NE(warnings[0].find("status 404"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(lexiconFile()));
}

TEST_F(LexiconAssetManagerTest, UnreachableHubIsOnlyAWarning) {
  ScopedEnv closedPort("REGISTRY_URL", "http://127.0.0.1:1");
  // Makes the registry take up the address just set in the environment.
  ModelRegistry::resetBaseURL();
  LexiconAssetManager().ensureCoreAssets();
  const auto warnings = warningLines();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to download lexicon cache: Model Failed to download us_lexicon_cache.json: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(lexiconFile()));
  // The folder is created even though the download fails.
  EXPECT_TRUE(std::filesystem::is_directory(lexiconFile().parent_path()));
}

}  // namespace
