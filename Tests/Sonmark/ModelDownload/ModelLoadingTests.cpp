/*
 * Loads model bundles through DownloadUtils::loadModels() from a cache folder, with a FakeHub to
 * download from when the cache will not do. The fixture builds three bundles once; publishOnHub()
 * and fillCache() copy them to the server or into the cache, and each test then damages, removes
 * or withholds something before calling load(). A failed first attempt clears the cache and
 * downloads again once, while a cancelled one must leave the cache as it is. Progress reports, log
 * lines and request counts show which of these paths was taken.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "HubTestSupport.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/FileError.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using DownloadUtils::DownloadPhase;
using DownloadUtils::DownloadProgress;
using DownloadUtils::HuggingFaceDownloadError;
using testing::ProgressRecorder;

constexpr const char* fusedRepo = "Kestrane/parakeet-tdt-ctc-110m-coreml";
// The order matters: bundles are loaded in it, and the expected progress reports follow it.
const std::vector<std::string> bundles = {"Preprocessor.mlmodelc", "Decoder.mlmodelc",
                                          "JointDecision.mlmodelc"};

class ModelLoadingTest : public testing::HubTest {
 protected:
  // Three fixture bundles with the names of the fused Parakeet repository, built once.
  static void SetUpTestSuite() {
    // Shared by all tests of the suite, so it must stay unchanged. Tests alter only the copies in
    // the cache or on the hub.
    fixtures_ = new testing::TemporaryDirectory();
    for (const auto& name : bundles) {
      testing::FixtureModel model = testing::affineFixture();
      // Cuts the suffix from the name, "Decoder.mlmodelc" to "Decoder"; the bundle folder on disk
      // carries it again.
      model.name = name.substr(0, name.size() - std::string(".mlmodelc").size());
      testing::writeModelBundle(fixtures_->path(), model);
    }
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  fs::path cacheRoot() const { return environment.root() / "Models"; }
  // The folder drops the owner and the "-coreml" ending of the repository name.
  fs::path cacheFolder() const { return cacheRoot() / "parakeet-tdt-ctc-110m"; }

  void publishOnHub() {
    // fs::copy() makes the last folder of its target but not the parents, so the whole path is
    // created first.
    fs::create_directories(hub.repoFolder(fusedRepo));
    fs::copy(fixtures_->path(), hub.repoFolder(fusedRepo), fs::copy_options::recursive);
    hub.addFile(fusedRepo, "parakeet_vocab.json", R"({"0":"a"})");
  }
  void fillCache() {
    fs::create_directories(cacheFolder());
    fs::copy(fixtures_->path(), cacheFolder(), fs::copy_options::recursive);
  }

  DownloadUtils::LoadedModels load(const std::vector<std::string>& names = bundles,
                                   const DownloadUtils::ProgressHandler& progress = {},
                                   std::stop_token token = {}) {
    return DownloadUtils::loadModels(Repo::parakeetTdtCtc110m, names, cacheRoot(),
                                     MLComputeUnits::cpuAndNeuralEngine, std::nullopt, progress,
                                     std::move(token));
  }

  // Counts how often a load fell back to its second attempt: 0 means that the first one succeeded
  // or was cancelled, 1 that the cache was cleared and the download repeated.
  std::size_t firstLoadWarnings() {
    const auto warnings = warningLines();
    return static_cast<std::size_t>(std::count_if(warnings.begin(), warnings.end(), [](const auto& line) {
      return line.rfind("First load failed: ", 0) == 0;
    }));
  }

  static testing::TemporaryDirectory* fixtures_;
};

testing::TemporaryDirectory* ModelLoadingTest::fixtures_ = nullptr;

// Loading fills the upper half of the progress range. With three bundles each is worth 0.5 / 3, so
// they are announced at 0.5, about 0.667 and about 0.833, before their work is done. The closing
// 1.0 carries an empty name. downloading(0, 0) stands for a download phase with no files to fetch.
TEST_F(ModelLoadingTest, CompleteCacheLoadsWithoutAnyRequest) {
  fillCache();
  ProgressRecorder recorder;
  const auto models = load(bundles, recorder.handler());
  ASSERT_EQ(models.size(), 3u);
  for (const auto& name : bundles) {
    ASSERT_TRUE(models.count(name));
    EXPECT_TRUE(models.at(name));
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(recorder.reports(),
            (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                           {0.5, DownloadPhase::compiling(bundles[0])},
                                           {0.5 + 0.5 / 3, DownloadPhase::compiling(bundles[1])},
                                           {0.5 + 1.0 / 3, DownloadPhase::compiling(bundles[2])},
                                           {1.0, DownloadPhase::compiling("")}}));
  EXPECT_TRUE(log.sink().contains("Found parakeet-tdt-ctc-110m locally, no download needed"));
  bool timed = false;
  // The time taken differs from run to run, so only the text around the number is compared.
  for (const auto& line : infoLines()) {
    if (line.rfind("Compiled model Decoder.mlmodelc in ", 0) == 0 &&
        line.find(" ms :: ") != std::string::npos) {
      timed = true;
    }
  }
  EXPECT_TRUE(timed);
  EXPECT_TRUE(warningLines().empty());
}

// With no bundles to divide the upper half among, the progress goes straight from 0.5 to 1.0.
TEST_F(ModelLoadingTest, EmptyRequestReportsCompletion) {
  fillCache();
  ProgressRecorder recorder;
  EXPECT_TRUE(load({}, recorder.handler()).empty());
  EXPECT_EQ(recorder.reports(),
            (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                           {1.0, DownloadPhase::compiling("")}}));
}

// An absent cache is the ordinary first use and not a failed load, so it must not cause a "First
// load failed" warning.
TEST_F(ModelLoadingTest, MissingRepositoryIsDownloadedThenLoaded) {
  publishOnHub();
  ProgressRecorder recorder;
  const auto models = load(bundles, recorder.handler());
  EXPECT_EQ(models.size(), 3u);
  EXPECT_TRUE(fs::exists(cacheFolder() / "Decoder.mlmodelc/model.pt"));
  EXPECT_TRUE(fs::exists(cacheFolder() / "parakeet_vocab.json"));
  const auto reports = recorder.reports();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
  EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
  EXPECT_TRUE(log.sink().contains("Models not found in cache at " + cacheFolder().string()));
  EXPECT_EQ(firstLoadWarnings(), 0u);
}

TEST_F(ModelLoadingTest, BundleWithoutMarkerIsDeletedAndDownloadedAgain) {
  publishOnHub();
  fillCache();
  fs::remove(cacheFolder() / "Decoder.mlmodelc/coremldata.bin");
  // A file that the hub does not have. Its absence afterwards shows that the whole folder was
  // deleted and not just the damaged bundle.
  std::ofstream(cacheFolder() / "leftover.txt") << "from an old download";
  ProgressRecorder recorder;
  const auto models = load(bundles, recorder.handler());
  EXPECT_EQ(models.size(), 3u);
  EXPECT_EQ(firstLoadWarnings(), 1u);
  const auto warnings = warningLines();
  // Two warnings belong to one failure: the check names the missing marker, then the fallback logs
  // the error that ended the first attempt.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Missing coremldata.bin in Decoder.mlmodelc"),
            warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "First load failed: Missing coremldata.bin in model: Decoder.mlmodelc"),
            warnings.end());
  EXPECT_TRUE(log.sink().contains("Deleting cache and re-downloading\u2026"));
  EXPECT_FALSE(fs::exists(cacheFolder() / "leftover.txt"));
  EXPECT_TRUE(fs::exists(cacheFolder() / "Decoder.mlmodelc/coremldata.bin"));
  EXPECT_GE(hub.fileRequestCount(), 9u);
  // The second attempt starts over with its own listing report.
  const auto reports = recorder.reports();
  EXPECT_NE(std::find(reports.begin(), reports.end(), DownloadProgress{0.0, DownloadPhase::listing()}),
            reports.end());
}

// The first attempt fails on the missing marker and the second on the refused listing. The caller
// gets the later error; the earlier one survives only in the log.
TEST_F(ModelLoadingTest, WhenBothAttemptsFailTheSecondErrorIsReported) {
  fillCache();
  fs::remove(cacheFolder() / "Preprocessor.mlmodelc/coremldata.bin");
  hub.failRequests(503, "/api/models/");
  try {
    load();
    FAIL() << "expected the second attempt's error";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Case::rateLimited);
    EXPECT_EQ(error.message(), "Rate limited while listing files");
  }
  EXPECT_EQ(firstLoadWarnings(), 1u);
  // One listing in total: the first attempt found the folder in place and asked for none, and the
  // refused listing was not repeated.
  EXPECT_EQ(hub.listingRequestCount(), 1u);
}

TEST_F(ModelLoadingTest, RequestedBundleErrors) {
  publishOnHub();
  auto expectFileError = [&](const std::string& name, long code, const std::string& text,
                             const fs::path& path) {
    try {
      // The first name is a good bundle, so the failure comes from the second.
      load({bundles[0], name});
      ADD_FAILURE() << "expected a file error for " << name;
    } catch (const FileError& error) {
      EXPECT_EQ(error.error().domain, "NSCocoaErrorDomain");
      EXPECT_EQ(error.error().code, code);
      EXPECT_EQ(error.what(), text);
      EXPECT_EQ(error.filePath(), path);
    }
  };
  expectFileError("Encoder.mlmodelc", 4, "Model file not found: Encoder.mlmodelc",
                  cacheFolder() / "Encoder.mlmodelc");
  expectFileError("parakeet_vocab.json", 259, "Model path is not a directory: parakeet_vocab.json",
                  cacheFolder() / "parakeet_vocab.json");
  // One for each of the two calls. Downloading again cannot cure a wrong name, so the second
  // attempt ends in the same error, and that is the one thrown.
  EXPECT_EQ(firstLoadWarnings(), 2u);
}

// The marker file stays, so the bundle passes the check for it and fails only when the runtime
// opens it. model.pt is removed on the hub too, or the second attempt would repair the cache and
// succeed.
TEST_F(ModelLoadingTest, ForeignBundleFailsWithTheRuntimeError) {
  fillCache();
  publishOnHub();
  fs::remove(cacheFolder() / "JointDecision.mlmodelc/model.pt");
  fs::remove(hub.repoFolder(fusedRepo) / "JointDecision.mlmodelc/model.pt");
  EXPECT_ANY_THROW(load());
  EXPECT_EQ(firstLoadWarnings(), 1u);
}

TEST_F(ModelLoadingTest, CancelledLoadNeitherRetriesNorDeletesTheCache) {
  publishOnHub();
  fs::create_directories(cacheFolder());
  std::ofstream(cacheFolder() / "kept.txt") << "partial download";
  // Small, slow pieces keep the transfer running, so the stop requested by the progress handler
  // arrives before the download is complete.
  hub.setSlowTransfer(64, std::chrono::milliseconds(20));
  std::stop_source stop;
  EXPECT_THROW(load(bundles,
                    [&](const DownloadProgress& progress) {
                      if (progress.phase.kind == DownloadPhase::Kind::downloading) stop.request_stop();
                    },
                    stop.get_token()),
               CancellationError);
  EXPECT_EQ(firstLoadWarnings(), 0u);
  EXPECT_FALSE(log.sink().contains("Deleting cache and re-downloading\u2026"));
  EXPECT_TRUE(fs::exists(cacheFolder() / "kept.txt"));
  // One listing of the repository root: no second attempt.
  const auto requests = hub.requests();
  // Only the listing of the root ends in "/tree/main"; listings of subfolders have longer paths
  // and are not counted.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path.ends_with("/tree/main"); }),
            1);
  EXPECT_EQ(temporaryDownloads(), 0u);
}

// The cache is complete, so there is no download to interrupt. The stop must be noticed in the
// loading phase as well, and must not count as a failed first load.
TEST_F(ModelLoadingTest, CancelledBeforeLoadingBundles) {
  fillCache();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(load(bundles, {}, stop.get_token()), CancellationError);
  EXPECT_EQ(firstLoadWarnings(), 0u);
  EXPECT_TRUE(fs::exists(cacheFolder() / "Decoder.mlmodelc/coremldata.bin"));
}

TEST_F(ModelLoadingTest, ClearingCaches) {
  fillCache();
  DownloadUtils::clearModelCache(Repo::parakeetTdtCtc110m, cacheRoot());
  EXPECT_FALSE(fs::exists(cacheFolder()));
  // Clearing one model removes its own folder and leaves the root shared with other models.
  EXPECT_TRUE(fs::exists(cacheRoot()));
  DownloadUtils::clearModelCache(Repo::parakeetTdtCtc110m, cacheRoot());  // nothing there: fine

  const fs::path support = environment.root() / "data" / "Sonmark" / "Models";
  const fs::path homeCache = fs::path(std::getenv("HOME")) / ".cache" / "sonmark" / "Models";
  // Set before the first call, because clearAllModelCaches() takes its folders from the
  // environment and deletes them whole. HOME, used for the second folder, must likewise name a
  // test folder.
  testing::ScopedEnv data("XDG_DATA_HOME", (environment.root() / "data").string());
  DownloadUtils::clearAllModelCaches();  // neither exists
  EXPECT_TRUE(log.sink().contains("All model caches cleared"));
  fs::create_directories(support / "kokoro");
  fs::create_directories(homeCache / "kokoro");
  DownloadUtils::clearAllModelCaches();
  EXPECT_FALSE(fs::exists(support));
  EXPECT_FALSE(fs::exists(homeCache));
}

}  // namespace
}  // namespace sonmark
