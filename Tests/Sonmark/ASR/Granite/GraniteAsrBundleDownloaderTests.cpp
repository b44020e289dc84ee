/*
 * Downloads a Granite bundle from a simulated hub and checks three things: which files reach the
 * target, which requests were made, and which error ends a failed run. A test publishes a bundle
 * into the hub's repository folder, may change how the hub answers, then calls download, which
 * lists the folders before it fetches files. The hub records requests until they are cleared, so
 * counts are read per run only after clearRequests. A second fixture covers hubs whose listings
 * are malformed or unbounded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrBundleDownloader.h"
#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace granite = testing::granite;
using DownloadUtils::DownloadPhase;
using DownloadUtils::DownloadProgress;

class GraniteAsrBundleDownloaderTest : public testing::HubTest {
 protected:
  // Two levels below the temporary root, so that a file written above the target would still land
  // inside the test's own folder, where it can be looked for.
  fs::path target() const { return environment.root() / "models" / "granite"; }

  // The bundle with files that must stay on the hub: other folders, unkept root files.
  void publish() {
    // The bundle comes first and the extra files are added to the same repository. The deep file
    // needs several nested listings, and the .backup folder shares a package's name as a prefix,
    // so matching must cover the whole folder name.
    granite::writeBundle(hub.repoFolder(granite::kRepository));
    hub.addFile(granite::kRepository, "granite_bpe_greedy_35s.mlpackage/Data/deep/weights.bin", "deep");
    hub.addFile(granite::kRepository, "notes.txt", "kept");
    hub.addFile(granite::kRepository, "README.md", "not kept");
    hub.addFile(granite::kRepository, "model.safetensors", "not kept");
    hub.addFile(granite::kRepository, "onnx/config.json", "other folder");
    hub.addFile(granite::kRepository, "granite_bpe_greedy_35s.mlpackage.backup/x.json", "not a package");
  }

  // The "no error" text differs from the messages expected by the tests, so a download that
  // succeeds fails the comparison. Other exception types are not caught.
  std::string failure() {
    try {
      GraniteAsrBundleDownloader::download(target());
    } catch (const GraniteAsrError& error) {
      return error.what();
    }
    return "no error";
  }
};

TEST_F(GraniteAsrBundleDownloaderTest, FetchesOnlyPackagesAndKeptRootFiles) {
  publish();
  testing::ProgressRecorder progress;
  GraniteAsrBundleDownloader::download(target(), progress.handler());
  EXPECT_EQ(readFile(target() / "granite_bpe_greedy_35s.mlpackage/Data/deep/weights.bin"), "deep");
  EXPECT_EQ(readFile(target() / "notes.txt"), "kept");
  EXPECT_TRUE(fs::exists(mlmodel::moduleIdentity(target() / "granite_bpe_greedy_60s.mlpackage")));
  EXPECT_TRUE(fs::exists(target() / "tokenizer_config.json"));
  EXPECT_EQ(readFile(target() / "granite_manifest.json"),
            readFile(hub.repoFolder(granite::kRepository) / "granite_manifest.json"));
  for (const char* absent : {"README.md", "model.safetensors", "onnx", "granite_bpe_greedy_35s.mlpackage.backup"}) {
    EXPECT_FALSE(fs::exists(target() / absent)) << absent;
  }

  // 0.0 while listing, then k/n after each file.
  const auto reports = progress.reports();
  // The count of files is taken from the reports, less the listing report at the front. The test
  // therefore holds when the bundle gains files, and the last report must be n/n = 1.0.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
  const int n = static_cast<int>(reports.size()) - 1;
  for (int k = 1; k <= n; ++k) {
    EXPECT_EQ(reports[k], (DownloadProgress{static_cast<double>(k) / n, DownloadPhase::downloading(k, n)}));
  }
  // One progress step per file request: no file is fetched twice or reported without a request.
  EXPECT_EQ(static_cast<std::size_t>(n), hub.fileRequestCount());

  // A second run lists again and fetches nothing.
  hub.clearRequests();
  GraniteAsrBundleDownloader::download(target());
  EXPECT_GT(hub.listingRequestCount(), 0u);
  // Files already in the target are not fetched again, though the listing is still read to learn
  // what belongs there.
  EXPECT_EQ(hub.fileRequestCount(), 0u);
}

// The token is sent with requests to the listing API and left off file requests.
TEST_F(GraniteAsrBundleDownloaderTest, OnlyListingsCarryTheToken) {
  publish();
  testing::ScopedEnv token("HF_TOKEN", "secret-token");
  GraniteAsrBundleDownloader::download(target());
  for (const auto& request : hub.requests()) {
    if (request.path.find("/api/models/") != std::string::npos) {
      EXPECT_EQ(request.authorization, "Bearer secret-token") << request.path;
    } else {
      EXPECT_FALSE(request.authorization) << request.path;
    }
  }
}

TEST_F(GraniteAsrBundleDownloaderTest, AMissingFileFailsWithItsPathAndKeepsEarlierFiles) {
  publish();
  hub.failRequests(404, "/resolve/main/tokenizer.json");
  // The file is published, but its request is answered with 404, so the error arises while
  // fetching. Packages fetched before it stay on disk.
  EXPECT_EQ(failure(), "Required Granite CoreML model not found: tokenizer.json");
  EXPECT_TRUE(fs::exists(mlmodel::moduleIdentity(target() / "granite_bpe_greedy_35s.mlpackage")));

  hub.clearFailures();
  // Now the file is gone from the hub's folder and no failure is injected; the message is the
  // same.
  fs::remove(hub.repoFolder(granite::kRepository) / "tokenizer.json");
  EXPECT_EQ(failure(), "Required Granite CoreML model not found: tokenizer.json");
}

TEST_F(GraniteAsrBundleDownloaderTest, HostileListingEntriesWriteNothing) {
  publish();
  const std::string package = "granite_bpe_greedy_35s.mlpackage";
  // The entries try parent steps, an absolute path, an empty segment, a dot segment, a backslash
  // and a folder named "..". They are skipped without an error, so the download still completes.
  // Each bad path contains a word that the loop below can look for in the requests.
  hub.addListingEntries(granite::kRepository, "",
                        {{{"path", package + "/../../escaped.json"}, {"type", "file"}},
                         {{"path", "/absolute.json"}, {"type", "file"}},
                         {{"path", package + "//double.json"}, {"type", "file"}},
                         {{"path", package + "/./dot.json"}, {"type", "file"}},
                         {{"path", package + "/..\\back.json"}, {"type", "file"}},
                         {{"path", package + "/.."}, {"type", "directory"}}});
  GraniteAsrBundleDownloader::download(target());
  for (const auto& request : hub.requests()) {
    EXPECT_EQ(request.path.find("escaped"), std::string::npos) << request.path;
    EXPECT_EQ(request.path.find("absolute"), std::string::npos) << request.path;
    EXPECT_EQ(request.path.find("double"), std::string::npos) << request.path;
    EXPECT_EQ(request.path.find("dot.json"), std::string::npos) << request.path;
    EXPECT_EQ(request.path.find("back"), std::string::npos) << request.path;
  }
  EXPECT_FALSE(fs::exists(environment.root() / "escaped.json"));
  // From target/package, two steps up is the models folder, where the first entry would have
  // landed.
  EXPECT_FALSE(fs::exists(environment.root() / "models" / "escaped.json"));
}

// A hub that misbehaves on purpose: every run ends with a clear error before any file is
// requested.
class GraniteHostileHubTest : public GraniteAsrBundleDownloaderTest {
 protected:
  // The target must exist and be empty, since is_empty throws on a missing path: the folder is
  // made before listing, and the refusal comes before any file is written. File requests are
  // counted since the last clear, so repeated calls within a test check all of its runs.
  void expectRefused(const std::string& phrase) {
    try {
      GraniteAsrBundleDownloader::download(target());
      ADD_FAILURE() << "expected a refusal naming " << phrase;
    } catch (const DownloadUtils::HuggingFaceDownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadUtils::HuggingFaceDownloadError::Case::downloadFailed) << error.what();
      EXPECT_NE(std::string(error.what()).find(phrase), std::string::npos) << error.what();
    }
    EXPECT_EQ(hub.fileRequestCount(), 0u);
    EXPECT_TRUE(fs::is_empty(target()));
  }
};

TEST_F(GraniteHostileHubTest, PathsWithControlCharactersAreRefused) {
  const std::string package = "granite_bpe_greedy_35s.mlpackage";
  // Strings with a NUL inside are given their length, 9 and 4 characters, because the plain
  // constructor would stop at the NUL. "a\x01" is split from "b.json" since b would otherwise be
  // read as another hex digit.
  const std::vector<std::string> paths = {"tokenizer.json\nx.json", std::string("nul\0.json", 9), "a\x01" "b.json",
                                          "del\x7F.json", package + "/line\nbreak.bin", package + std::string("/..\0", 4)};
  publish();
  for (const auto& path : paths) {
    for (const std::string type : {"file", "directory"}) {
      // With status 200 this is not a failure but a listing replaced by one crafted entry. Files
      // and directories are both tried, at the root and inside a package.
      hub.failRequests(200, "/api/models/", 1, nlohmann::json::array({{{"path", path}, {"type", type}}}).dump());
      expectRefused("control character");
    }
  }
}

TEST_F(GraniteHostileHubTest, EndlessOrEndlesslyWideFoldersEndAtTheirBounds) {
  publish();
  // Every package folder names one more sub-folder inside it, for ever.
  hub.setPhantomFolders(1);
  expectRefused("nested deeper than 32 levels");
  EXPECT_LE(hub.listingRequestCount(), 40u);

  hub.clearRequests();
  // With 40 sub-folders in each folder, the total passes 1000 before the depth reaches 32, so this
  // time the other limit ends the run.
  hub.setPhantomFolders(40);
  expectRefused("more than 1000 folders to list");
  EXPECT_LE(hub.listingRequestCount(), 1000u);
}

TEST_F(GraniteHostileHubTest, AListingThatNeverEndsIsCutOffAtItsBound) {
  publish();
  // 1.5 GB of white space before the JSON, made while it is sent.
  for (const bool declaredLength : {false, true}) {
    // The limit of 67108864 bytes is 64 MiB. It has to hold both when the response declares its
    // length and when the size shows only as data arrives.
    hub.setListingPadding(std::size_t{1536} << 20, declaredLength);
    expectRefused("the listing of the repository: The response is larger than 67108864 bytes");
  }
}

// The first listing is valid JSON of the wrong shape and the second is not JSON at all; both
// surface as the library's common exception base. The array switch is turned off in between so
// that the HTML case is tested alone.
TEST_F(GraniteAsrBundleDownloaderTest, ListingsThatAreNotEntryArraysFailAsJson) {
  publish();
  hub.setListingNotArray(true);
  EXPECT_THROW(GraniteAsrBundleDownloader::download(target()), nlohmann::json::exception);
  hub.setListingNotArray(false);
  hub.setHTMLListings(true);
  EXPECT_THROW(GraniteAsrBundleDownloader::download(target()), nlohmann::json::exception);
}

}  // namespace
}  // namespace sonmark
