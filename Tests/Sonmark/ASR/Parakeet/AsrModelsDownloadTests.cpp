/*
 * Tests how AsrModels finds, downloads and loads model sets, using a test hub that serves fixture
 * folders and counts requests. A typical test publishes the v3 set, prepares or damages a cache
 * folder, runs a loader and then checks files, log lines, progress reports or the request count; a
 * count of zero shows that everything came from disk. The v3 files are kept in a folder named
 * after the repository, next to whatever folder the caller names. Versions that must be installed
 * by hand are refused with a message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/ASR/AsrModelsError.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using DownloadUtils::DownloadPhase;
using DownloadUtils::DownloadProgress;
using testing::ProgressRecorder;

constexpr const char* kV3Repo = "Kestrane/parakeet-tdt-0.6b-v3-coreml";
// Last part of the repository name; the model files land in a folder of this name beside the
// caller's.
constexpr const char* kV3Folder = "parakeet-tdt-0.6b-v3-coreml";

class AsrModelsDownloadTest : public testing::HubTest {
 protected:
  // Puts the set where the hub serves it from, so tests that expect a download have to call this
  // first.
  void publishV3() { testing::parakeet::writeModelSet(hub.repoFolder(kV3Repo), {AsrModelVersion::v3}); }
  fs::path cacheRoot() const { return environment.root() / "cache"; }

  std::size_t countInfo(const std::string& prefix) {
    const auto lines = infoLines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  }
  bool hasInfo(const std::string& line) {
    const auto lines = infoLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The number of groups in a progress record: each group ends with its final 1.0 report.
  static std::size_t groups(const std::vector<DownloadProgress>& reports) {
    return static_cast<std::size_t>(std::count_if(reports.begin(), reports.end(), [](const DownloadProgress& p) {
      // Both conditions are needed: a fraction of 1.0 in some other phase isn't the end of a
      // group.
      return p.fractionCompleted == 1.0 && p.phase == DownloadPhase::compiling("");
    }));
  }
  // Times the fraction falls back: a new group starting over.
  static std::size_t restarts(const std::vector<DownloadProgress>& reports) {
    std::size_t count = 0;
    // Starts at the second report, so an empty or single-entry record gives 0. A run of n groups
    // falls back n - 1 times, hence 4 groups with 3 restarts and 3 with 2 below.
    for (std::size_t i = 1; i < reports.size(); ++i) {
      if (reports[i].fractionCompleted < reports[i - 1].fractionCompleted) ++count;
    }
    return count;
  }

  // Returns the message of the expected downloadFailed error. An exception of an unrelated type
  // isn't caught here and fails the test by itself; no exception at all is reported as a failure,
  // and the caller gets an empty text.
  template <class F>
  static std::string downloadFailure(F&& body) {
    try {
      body();
    } catch (const AsrModelsError& error) {
      EXPECT_EQ(error.errorCase(), AsrModelsError::Case::downloadFailed);
      return error.what();
    }
    ADD_FAILURE() << "expected downloadFailed";
    return {};
  }
};

TEST_F(AsrModelsDownloadTest, DownloadsIntoTheDefaultCacheOneGroupPerFileThenLoadsInThreeGroups) {
  publishV3();
  ProgressRecorder downloadProgress;
  // No folder is given, so the default cache directory of the version is used and returned.
  const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, downloadProgress.handler());
  EXPECT_EQ(folder, AsrModels::defaultCacheDirectory(AsrModelVersion::v3));
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
  EXPECT_TRUE(hasInfo("Downloading ASR models to: " + folder.string()));
  EXPECT_TRUE(hasInfo("Successfully downloaded ASR models"));
  EXPECT_EQ(groups(downloadProgress.reports()), 4u);
  EXPECT_EQ(restarts(downloadProgress.reports()), 3u);

  // Clears the log and the request count, so that the checks below speak for load() alone.
  log.sink().clear();
  hub.clearRequests();
  ProgressRecorder loadProgress;
  const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, loadProgress.handler());
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(models.version, AsrModelVersion::v3);
  EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder && models.joint);
  EXPECT_FALSE(models.vocabulary.empty());
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(hasInfo("Loading ASR models from: " + folder.string()));
  EXPECT_TRUE(hasInfo("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
  EXPECT_TRUE(hasInfo("Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine"));
  EXPECT_TRUE(hasInfo("Successfully loaded all ASR models with optimized compute units"));
  // Preprocessor; encoder; decoder with joint: three groups, the fraction starting over twice.
  EXPECT_EQ(groups(loadProgress.reports()), 3u);
  EXPECT_EQ(restarts(loadProgress.reports()), 2u);
  std::vector<std::string> compiled;
  for (const auto& p : loadProgress.reports()) {
    // Keeps just the compiling reports that name a model; the closing report of a group names
    // none.
    if (p.phase.kind == DownloadPhase::Kind::compiling && !p.phase.modelName.empty()) compiled.push_back(p.phase.modelName);
  }
  EXPECT_EQ(compiled, (std::vector<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                                "JointDecision.mlmodelc"}));
}

TEST_F(AsrModelsDownloadTest, CompleteFolderIsNotDownloadedAgain) {
  publishV3();
  const auto folder = cacheRoot() / kV3Folder;
  // The folder is complete before the call, so the published set must not be asked for.
  testing::parakeet::writeModelSet(folder, {AsrModelVersion::v3});
  EXPECT_EQ(AsrModels::download(folder, false, AsrModelVersion::v3), folder);
  EXPECT_EQ(hub.requestCount(), 0u);
  const auto lines = infoLines();
  const auto downloading = std::find(lines.begin(), lines.end(), "Downloading ASR models to: " + folder.string());
  const auto present = std::find(lines.begin(), lines.end(), "ASR models already present at: " + folder.string());
  // Both lines have to exist before their order is compared; an end iterator would say nothing
  // about it.
  ASSERT_NE(downloading, lines.end());
  ASSERT_NE(present, lines.end());
  EXPECT_LT(downloading, present);
  EXPECT_TRUE(AsrModels::modelsExist(folder));
}

TEST_F(AsrModelsDownloadTest, ForcedDownloadReplacesOnlyTheRepositoryFolder) {
  publishV3();
  // The caller names a folder of its own; the files go to the repository folder beside it.
  const auto callers = cacheRoot() / "my-models";
  fs::create_directories(callers);
  std::ofstream(callers / "notes.txt") << "keep me";
  const auto repository = cacheRoot() / kV3Folder;
  testing::parakeet::writeModelSet(repository, {AsrModelVersion::v3});
  // Not part of a model set, so it goes only if the whole folder is replaced and not just written
  // over.
  std::ofstream(repository / "stale.bin") << "old";

  // The caller's own path comes back although the files went next to it, and modelsExist() finds
  // them from that path too.
  EXPECT_EQ(AsrModels::download(callers, true, AsrModelVersion::v3), callers);
  EXPECT_TRUE(fs::exists(callers / "notes.txt"));
  EXPECT_FALSE(fs::exists(repository / "stale.bin"));
  EXPECT_TRUE(AsrModels::modelsExist(callers, AsrModelVersion::v3));
  EXPECT_GT(hub.fileRequestCount(), 0u);

  // Loading from the caller's folder reads the sibling repository folder.
  const auto models = AsrModels::load(callers, std::nullopt, AsrModelVersion::v3);
  EXPECT_TRUE(models.encoder);
  EXPECT_TRUE(fs::exists(callers / "notes.txt"));
}

TEST_F(AsrModelsDownloadTest, LoadFetchesAnIncompleteSiblingRepository) {
  publishV3();
  const auto folder = cacheRoot() / "anything";
  const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  EXPECT_TRUE(fs::exists(cacheRoot() / kV3Folder / "Encoder.mlmodelc" / "coremldata.bin"));
  // The named folder only tells where the repository folder goes; it isn't created.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(models.version, AsrModelVersion::v3);
}

TEST_F(AsrModelsDownloadTest, BrokenEncoderIsRetriedInItsOwnGroup) {
  publishV3();
  const auto folder = cacheRoot() / kV3Folder;
  testing::parakeet::writeModelSet(folder, {AsrModelVersion::v3});
  // Spoils the content of one file but leaves every file in place, so the damage shows only when
  // the encoder is loaded.
  std::ofstream(folder / "Encoder.mlmodelc" / "model.pt", std::ios::trunc) << "not a module";
  const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  EXPECT_TRUE(models.encoder);
  const auto warnings = warningLines();
  // Exactly one warning is expected: the encoder fails once, its second load works, and the other
  // groups need no retry.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) { return line.rfind("First load failed: ", 0) == 0; }),
            1);
  // The preprocessor group found its file; the encoder group fetched the repository again.
  EXPECT_GT(hub.fileRequestCount(), 0u);
}

TEST_F(AsrModelsDownloadTest, LocalOnlyVersionsAreRefusedWithTheirMessages) {
  const auto empty = cacheRoot() / "empty";
  fs::create_directories(empty);
  const std::string tail =
      ", then use loadLocalOnly(from:version:) or CLI --model-dir <extracted-folder>. Existing files were preserved.";
  // The message for Mini carries the archive address supplied by the version object; the one for
  // Pro has a fixed phrase in its place.
  EXPECT_EQ(downloadFailure([&] { AsrModels::download(empty, false, AsrModelVersion::tarnParakeetMini); }),
            "Failed to download ASR models: Mini/Pico/Pro require installed local models. Download and extract " +
                *AsrModelVersion(AsrModelVersion::tarnParakeetMini).hostedModelArchiveURL() + tail);
  EXPECT_EQ(downloadFailure([&] { AsrModels::download(empty, false, AsrModelVersion::tarnParakeetPro); }),
            "Failed to download ASR models: Mini/Pico/Pro require installed local models. Download and extract "
            "the Purlow hosted model pack" +
                tail);

  // A complete local folder is returned without force and refused, untouched, with it.
  const auto pro = cacheRoot() / "tarn-parakeet-pro-coreml";
  testing::parakeet::writeModelSet(pro, {AsrModelVersion::tarnParakeetPro});
  EXPECT_EQ(AsrModels::download(pro, false, AsrModelVersion::tarnParakeetPro), pro);
  // Force is refused even though the set is complete, and the folder has to be just as complete
  // afterwards.
  EXPECT_FALSE(downloadFailure([&] { AsrModels::download(pro, true, AsrModelVersion::tarnParakeetPro); }).empty());
  EXPECT_TRUE(AsrModels::localModelsExist(pro, AsrModelVersion::tarnParakeetPro));
  // Covers every call above, the refused ones included.
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(AsrModels::downloadAndLoad(pro, std::nullopt, AsrModelVersion::tarnParakeetPro).preprocessor);
}

TEST_F(AsrModelsDownloadTest, ConvenienceLoadersUseTheDefaultV3Folder) {
  publishV3();
  // With neither folder nor version given, v3 and its default folder are used. This first call
  // fills the cache for the ones below.
  const auto models = AsrModels::loadWithAutoRecovery(std::nullopt, std::nullopt);
  EXPECT_EQ(models.version, AsrModelVersion::v3);
  EXPECT_TRUE(AsrModels::modelsExist(AsrModels::defaultCacheDirectory(AsrModelVersion::v3)));
  log.sink().clear();
  // From here on the set is in the cache, and both loaders have to do without the hub.
  hub.clearRequests();
  EXPECT_TRUE(AsrModels::loadFromCache(std::nullopt, AsrModelVersion::v3).joint);
  EXPECT_TRUE(AsrModels::loadWithANEOptimization(std::nullopt, true).joint);
  EXPECT_TRUE(hasInfo("Loading ASR models with ANE optimization from: " +
                      AsrModels::defaultCacheDirectory(AsrModelVersion::v3).string()));
  EXPECT_EQ(hub.requestCount(), 0u);
}

}  // namespace
}  // namespace sonmark
