/*
 * Drives AssetDownloader against a test hub and checks what is stored, logged and requested. One
 * fixture covers plain downloads in data mode, where a writer stores the bytes, and file mode,
 * where a mover places a downloaded file; a derived one adds a content check and a size bound.
 * Several failure tests share a rule: a refused or failed download leaves an earlier file at the
 * destination as it was, and no temporary file behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "HubTestSupport.h"
#include "Sonmark/ModelDownload/AssetDownloader.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using AssetDownloader::Descriptor;
using AssetDownloader::TransferMode;

class AssetDownloaderTest : public testing::HubTest {
 protected:
  AssetDownloaderTest() { hub.addFile("Kestrane/kokoro-82m-coreml", "vocab/vocab.json", "new contents"); }

  URL assetURL() const {
    return ModelRegistry::resolveModel("Kestrane/kokoro-82m-coreml", "vocab/vocab.json");
  }
  // None of a, b and c is created by the fixture, so a first download has to make them.
  fs::path destination() const { return environment.root() / "a" / "b" / "c" / "vocab.json"; }

  static TransferMode dataMode() { return TransferMode::data(AssetDownloader::defaultDataWriter); }
  static TransferMode fileMode() { return TransferMode::file(AssetDownloader::defaultFileMover); }

  // mode is taken by value and moved into the descriptor, so a caller can use its own copy again.
  fs::path ensure(bool skipIfExists, TransferMode mode) {
    return AssetDownloader::ensure(
        Descriptor("Kokoro vocabulary", assetURL(), destination(), skipIfExists, std::move(mode)),
        DownloadUtils::sharedSession(), logger);
  }

  AppLogger logger{"KokoroResources"};
};

TEST_F(AssetDownloaderTest, FetchesIntoNewFoldersInBothModes) {
  for (auto mode : {dataMode(), fileMode()}) {
    // ensure is told to skip existing items, so the file from the first mode has to go or the
    // second would fetch nothing.
    fs::remove_all(environment.root() / "a");
    log.sink().clear();
    EXPECT_EQ(ensure(true, mode), destination());
    EXPECT_EQ(readFile(destination()), "new contents");
    EXPECT_EQ(infoLines(), (std::vector<std::string>{
                               "Downloading Kokoro vocabulary\u2026",
                               "Cached Kokoro vocabulary at " + destination().string()}));
    for (const auto& entry : log.sink().entries()) EXPECT_EQ(entry.category, "KokoroResources");
  }
  EXPECT_EQ(temporaryDownloads(), 0u);
}

TEST_F(AssetDownloaderTest, ExistingItemIsSkippedWithoutRequest) {
  fs::create_directories(destination());  // a folder counts too
  EXPECT_EQ(ensure(true, dataMode()), destination());
  // Returning the path is not enough: a skipped item must cause neither a request nor a log entry.
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(log.sink().entries().empty());
}

TEST_F(AssetDownloaderTest, ExistingFileIsReplacedWhenNotSkipping) {
  for (auto mode : {dataMode(), fileMode()}) {
    fs::create_directories(destination().parent_path());
    // Opening truncates, so the second round starts from old contents again and a mode that
    // replaced nothing would be noticed.
    std::ofstream(destination()) << "old contents";
    ensure(false, mode);
    EXPECT_EQ(readFile(destination()), "new contents");
  }
  // Nothing staged is left beside the destination.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination().parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(temporaryDownloads(), 0u);
}

TEST_F(AssetDownloaderTest, ErrorStatusStoresNothing) {
  fs::create_directories(destination().parent_path());
  std::ofstream(destination()) << "earlier";
  // 304 is no HTTP error, yet it is refused like 404 and 500, as it does not deliver the asset.
  for (int status : {404, 304, 500}) {
    for (auto mode : {dataMode(), fileMode()}) {
      // Set again for each round. The body "not this" would show up in the destination if a
      // refused response were stored.
      hub.failRequests(status, "", 1, "not this");
      try {
        ensure(false, mode);
        FAIL() << "expected invalidResponse for " << status;
      } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.kind(), AssetDownloader::Error::Case::invalidResponse);
        EXPECT_EQ(error.statusCode(), status);
        EXPECT_EQ(error.description(), "Kokoro vocabulary");
        EXPECT_EQ(std::string(error.what()), "Unexpected response (status " + std::to_string(status) +
                                                 ") while downloading Kokoro vocabulary");
      }
      // The file is written once, before the loops, so this also shows that no earlier round
      // touched it.
      EXPECT_EQ(readFile(destination()), "earlier");
    }
  }
  EXPECT_EQ(temporaryDownloads(), 0u);
}

TEST_F(AssetDownloaderTest, NoContentWritesAnEmptyFile) {
  // 204 is a success status without a body. It counts as an empty asset, not as a refused
  // response.
  hub.failRequests(204, "", 1, "");
  ensure(false, dataMode());
  EXPECT_TRUE(fs::exists(destination()));
  EXPECT_EQ(fs::file_size(destination()), 0u);
}

TEST_F(AssetDownloaderTest, FailedMoveKeepsTheEarlierFile) {
  fs::create_directories(destination().parent_path());
  std::ofstream(destination()) << "earlier";
  // The move fails (its source is gone); removing the old file first would have lost it.
  const fs::path vanished = environment.root() / "vanished";
  EXPECT_THROW(AssetDownloader::defaultFileMover(vanished, destination()), fs::filesystem_error);
  EXPECT_EQ(readFile(destination()), "earlier");

  if (::geteuid() != 0) {  // root ignores folder permissions
    const fs::path incoming = environment.root() / "incoming";
    std::ofstream(incoming) << "incoming";
    ::chmod(destination().parent_path().c_str(), 0555);
    // Mode 0555 takes away write permission on the folder, so no entry in it can be created,
    // replaced or removed. Until it is set back to 0755 the folder's contents could not be deleted
    // either.
    EXPECT_THROW(AssetDownloader::defaultFileMover(incoming, destination()), fs::filesystem_error);
    EXPECT_THROW(AssetDownloader::defaultDataWriter("incoming", destination()), fs::filesystem_error);
    ::chmod(destination().parent_path().c_str(), 0755);
    EXPECT_EQ(readFile(destination()), "earlier");
    EXPECT_TRUE(fs::exists(incoming));
  }
}

TEST_F(AssetDownloaderTest, AFolderInTheWayIsNeverRemovedToPlaceAFile) {
  fs::create_directories(destination());
  std::ofstream(destination() / "inside.txt") << "kept";
  for (auto mode : {dataMode(), fileMode()}) {
    // With skipIfExists false the folder is not accepted as the item, and the transfer fails
    // rather than clearing it away.
    EXPECT_THROW(ensure(false, mode), fs::filesystem_error);
    EXPECT_EQ(readFile(destination() / "inside.txt"), "kept");
  }
  EXPECT_EQ(temporaryDownloads(), 0u);
}

TEST_F(AssetDownloaderTest, FailingMoverLeavesNoTemporaryFile) {
  // The mover is called once there is a downloaded file to place, so its exception must not leave
  // that file behind.
  auto failing = TransferMode::file([](const fs::path&, const fs::path&) {
    throw std::runtime_error("disk full");
  });
  EXPECT_THROW(ensure(false, failing), std::runtime_error);
  EXPECT_EQ(temporaryDownloads(), 0u);
  // The Cached line belongs to a completed store and must be missing here.
  EXPECT_EQ(infoLines(), std::vector<std::string>{"Downloading Kokoro vocabulary\u2026"});
}

// Bounds and checks, as the readers of downloaded assets give them.
class CheckedAssetTest : public AssetDownloaderTest {
 protected:
  // Runs after the base constructor and registers the same path again, so these tests are served a
  // body that passes the validator.
  CheckedAssetTest() { hub.addFile("Kestrane/kokoro-82m-coreml", "vocab/vocab.json", "asset: fresh"); }

  // The reader of these assets takes files that begin with "asset:".
  AssetDownloader::Validator validator() {
    // Captures this to count runs, so the validator must not outlive the fixture. The count rises
    // before the check, which means failing files are counted too.
    return [this](const fs::path& file) {
      ++checks;
      if (readFile(file).rfind("asset:", 0) != 0) throw std::runtime_error("not an asset");
    };
  }
  fs::path ensureChecked(bool skipIfExists) {
    // File mode is needed here: a validator together with data mode is refused, as
    // BytesHeldInMemoryTakeNoCheck shows.
    Descriptor descriptor("Kokoro vocabulary", assetURL(), destination(), skipIfExists, fileMode());
    descriptor.validator = validator();
    return AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger);
  }
  void place(const std::string& contents) {
    fs::create_directories(destination().parent_path());
    std::ofstream(destination()) << contents;
  }
  // Nothing staged is left beside the destination, nor in the temporary folder.
  void expectNothingStaged() {
    for (const auto& entry : fs::directory_iterator(destination().parent_path())) {
      EXPECT_EQ(entry.path(), destination());
    }
    EXPECT_EQ(temporaryDownloads(), 0u);
  }

  int checks = 0;
};

TEST_F(CheckedAssetTest, ABodyBeyondTheBoundIsRefusedUnread) {
  // Three gigabytes, made by the hub as they go; the download stops at the bound.
  for (const bool declaredLength : {false, true}) {
    for (auto mode : {dataMode(), fileMode()}) {
      place("asset: earlier");
      hub.setEndlessFiles(std::size_t{3} << 30, declaredLength);
      Descriptor descriptor("Kokoro vocabulary", assetURL(), destination(), false, std::move(mode));
      // The hub offers 3 << 30 = 3221225472 bytes, far past this limit of 1000. The refusal must
      // hold for both values of declaredLength.
      descriptor.maximumBytes = 1000;
      try {
        AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger);
        // Unlike FAIL, ADD_FAILURE does not return, so the checks on the stored file below still
        // run.
        ADD_FAILURE() << "expected the bound to refuse the body";
      } catch (const URLResponseTooLargeError& error) {
        EXPECT_STREQ(error.what(), "The response is larger than 1000 bytes");
      }
      EXPECT_EQ(readFile(destination()), "asset: earlier");
      expectNothingStaged();
    }
  }
}

TEST_F(CheckedAssetTest, AReceivedFileThatFailsItsCheckIsNeverStored) {
  place("asset: earlier");
  // A sign-in page sent with status 200 passes as a good response; it takes the validator to tell
  // that it is not the asset.
  hub.failRequests(200, "/resolve/main/", 1, "<!DOCTYPE html><html><body>Sign in</body></html>", "text/html");
  try {
    ensureChecked(false);
    ADD_FAILURE() << "expected the check to refuse the page";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "not an asset");
  }
  EXPECT_EQ(readFile(destination()), "asset: earlier");
  expectNothingStaged();
  EXPECT_EQ(infoLines(), std::vector<std::string>{"Downloading Kokoro vocabulary\u2026"});
}

TEST_F(CheckedAssetTest, ACachedFileThatFailsItsCheckIsFetchedOnceMore) {
  place("<html>an earlier page</html>");
  // Skipping applies only to a cached file that the validator accepts. This one fails, so it is
  // removed with a warning and fetched again.
  EXPECT_EQ(ensureChecked(true), destination());
  EXPECT_EQ(readFile(destination()), "asset: fresh");
  EXPECT_EQ(hub.fileRequestCount(), 1u);
  EXPECT_EQ(warningLines(), std::vector<std::string>{"Removing unusable Kokoro vocabulary at " +
                                                     destination().string() + ": not an asset"});

  // When the hub has nothing better, the one fetch fails and nothing unusable stays.
  hub.clearRequests();
  place("<html>an earlier page</html>");
  hub.addFile("Kestrane/kokoro-82m-coreml", "vocab/vocab.json", "<html>a page again</html>");
  // The cached page is discarded and the received page fails the same check, so nothing is left at
  // the destination. In AReceivedFileThatFailsItsCheckIsNeverStored skipIfExists is false, and
  // there the earlier file stays.
  EXPECT_THROW(ensureChecked(true), std::runtime_error);
  EXPECT_EQ(hub.fileRequestCount(), 1u);
  EXPECT_FALSE(fs::exists(destination()));
  expectNothingStaged();
}

TEST_F(CheckedAssetTest, AFileThatPassedIsReadAgainOnlyOnceItChanges) {
  ensureChecked(true);
  ensureChecked(true);
  // The first call checks the file on arrival; the second finds it unchanged and neither fetches
  // nor checks.
  EXPECT_EQ(checks, 1);  // the received file, not the kept one again
  EXPECT_EQ(hub.fileRequestCount(), 1u);
  // Appending keeps the "asset:" prefix, so the changed file passes its new check and is not
  // fetched again.
  std::ofstream(destination(), std::ios::app) << " and more";
  ensureChecked(true);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(hub.fileRequestCount(), 1u);
}

TEST_F(CheckedAssetTest, BytesHeldInMemoryTakeNoCheck) {
  Descriptor descriptor("Kokoro vocabulary", assetURL(), destination(), false, dataMode());
  descriptor.validator = validator();
  // The combination is rejected before a request goes out, rather than storing bytes that the
  // validator never saw.
  EXPECT_THROW(AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger), std::invalid_argument);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AssetDownloaderTest, SendsNoToken) {
  // A token has to be set here, or the missing authorization would prove nothing.
  testing::ScopedEnv token("HF_TOKEN", "secret");
  ensure(false, dataMode());
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].authorization, std::nullopt);
}

TEST_F(AssetDownloaderTest, FetchData) {
  AppLogger::setDebugEnabled(true);
  EXPECT_EQ(AssetDownloader::fetchData(assetURL(), "vocabulary", DownloadUtils::sharedSession(), logger),
            "new contents");
  EXPECT_TRUE(log.sink().contains("Fetching vocabulary from " + assetURL().absoluteString()));
  hub.failRequests(404, "", 1);
  try {
    AssetDownloader::fetchData(assetURL(), "vocabulary", DownloadUtils::sharedSession(), logger);
    FAIL() << "expected invalidResponse";
  } catch (const AssetDownloader::Error& error) {
    EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading vocabulary");
  }
  const auto local = environment.root() / "local.txt";
  std::ofstream(local) << "x";
  try {
    AssetDownloader::fetchData(*URL::parse("file://" + local.string()), "local",
                               DownloadUtils::sharedSession(), logger);
    FAIL() << "expected invalidResponse";
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.statusCode(), -1);
  }
}

}  // namespace
}  // namespace sonmark
