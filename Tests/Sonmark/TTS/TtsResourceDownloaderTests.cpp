/*
 * Checks the wording of TTS errors, the place of the cache folder and the download of the lexicon
 * file into it. The downloader tests run against a test hub that serves files, web pages or
 * endless bodies and counts requests. A lexicon already in the folder is used as it is, an absent
 * one is fetched and kept only if it parses as JSON, and a failure is reported as modelNotFound
 * with nothing left behind. Paths are built from the test environment's home folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
  // The call must neither throw nor replace the file, although the path is no longer a folder.
  EXPECT_EQ(TtsModels::cacheDirectoryURL(), root);
  EXPECT_TRUE(std::filesystem::is_regular_file(root));
}

class TtsResourceDownloaderTest : public HubTest {
 protected:
  std::filesystem::path kokoroFolder() const { return environment.home() / ".cache" / "sonmark" / "Models" / "kokoro"; }
  std::filesystem::path lexiconFile() const { return kokoroFolder() / "us_lexicon_cache.json"; }
  // A lexicon of `words` words, as the lexicon reader takes it.
  static std::string lexicon(int words) {
    // Starting from an explicit object matters for zero words, where a default json value would be
    // written as null instead of {}.
    nlohmann::json lower = nlohmann::json::object();
    for (int i = 0; i < words; ++i) lower["word" + std::to_string(i)] = {"w", "\u0259", "d"};
    return nlohmann::json{{"lower", lower}, {"caseSensitive", {{"US", {"j", "u"}}}}}.dump();
  }
  // Gives the detail of the failure for comparison; a call that succeeds gives "no error" and so
  // fails the test that expected a message.
  std::string lexiconFailure() {
    try {
      TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
    } catch (const TTSError& error) {
      EXPECT_EQ(error.errorCase(), TTSError::Case::modelNotFound);
      return error.detail();
    }
    return "no error";
  }
  // Nothing but the lexicon, if any, in the Kokoro folder.
  void expectNothingStaged() {
    // The iterator throws if the folder is absent, so call this only after a download attempt has
    // created it. A partial or temporary file left there fails the check.
    for (const auto& entry : std::filesystem::directory_iterator(kokoroFolder())) EXPECT_EQ(entry.path(), lexiconFile());
  }
};

TEST_F(TtsResourceDownloaderTest, PresentFileNeedsNoRequest) {
  std::filesystem::create_directories(kokoroFolder());
  { std::ofstream(lexiconFile()) << lexicon(1); }
  EXPECT_EQ(TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"), lexiconFile());
  EXPECT_EQ(hub.requests().size(), 0u);
  // The quiet path writes no log entry either.
  EXPECT_TRUE(log.sink().entries().empty());
}

TEST_F(TtsResourceDownloaderTest, DownloadsAbsentFileWhole) {
  const std::string body = lexicon(10000);
  hub.addFile(kKokoro, "us_lexicon_cache.json", body);
  const auto file = TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
  // Comparing every byte of a body with ten thousand words would show a download that was cut
  // short.
  EXPECT_EQ(readFile(file), body);
  EXPECT_EQ(hub.requestCount("/Kestrane/kokoro-82m-coreml/resolve/main/us_lexicon_cache.json"), 1u);
}

TEST_F(TtsResourceDownloaderTest, FailedDownloadIsModelNotFoundAndLeavesNoFile) {
  try {
    // The hub was given no such file, so it answers with status 404, which must appear in the
    // detail.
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

TEST_F(TtsResourceDownloaderTest, AWebPageIsNeverKeptAsTheLexicon) {
  const std::string page = "<!DOCTYPE html><html><body>Too many requests</body></html>";
  // The page arrives with status 200, so the status cannot reveal it; only reading the body as
  // JSON does.
  hub.failRequests(200, "/resolve/main/", 1, page, "text/html");
  // A match at position 0 is a test for the start of the message; the parser's own wording after
  // it is left open.
  EXPECT_EQ(lexiconFailure().rfind("Failed to download us_lexicon_cache.json: [json.exception.parse_error", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(lexiconFile()));
  expectNothingStaged();

  // A page kept by an earlier version is dropped and the lexicon fetched in its place.
  { std::ofstream(lexiconFile()) << page; }
  hub.addFile(kKokoro, "us_lexicon_cache.json", lexicon(3));
  EXPECT_EQ(TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"), lexiconFile());
  EXPECT_EQ(readFile(lexiconFile()), lexicon(3));
  // One request brought the page and one the lexicon: finding the bad file on disk costs a single
  // new download.
  EXPECT_EQ(hub.fileRequestCount(), 2u);
}

TEST_F(TtsResourceDownloaderTest, AnEndlessBodyStopsAtTheLexiconReadersBound) {
  for (const bool declaredLength : {true, false}) {
    // The offered size is 3221225472 bytes, six times the bound of 536870912. With a declared
    // length the excess is known at once, without one it shows only while reading, and both must
    // end in the same message. The braces make the shift run in size_t, since 3 << 30 does not fit
    // a 32-bit int.
    hub.setEndlessFiles(std::size_t{3} << 30, declaredLength);
    EXPECT_EQ(lexiconFailure(), "Failed to download us_lexicon_cache.json: The response is larger than 536870912 bytes");
    EXPECT_FALSE(std::filesystem::exists(lexiconFile()));
    expectNothingStaged();
  }
}

}  // namespace
