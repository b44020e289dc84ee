/*
 * Checks how a Granite bundle folder becomes loaded CoreML models. The tests write a fixture
 * bundle below the environment's root, edit or damage parts of it, then look at the returned
 * models, the error text, the log lines or the folder of compiled models. The bundle holds
 * packages, which load compiles into a cache folder named after the bundle's path. The presence
 * and download tests look at the files and at the test hub's request counts as well. The home
 * folder lies below the same root, so the cache and the default download folder are made there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteAsrModels.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace granite = testing::granite;

// The base class supplies the environment, hub, log and infoLines used here. bundle() only forms a
// path: writeBundle has to run before writeManifest, because an ofstream creates no folders and
// would silently write nothing.
class GraniteAsrModelsTest : public testing::HubTest {
 protected:
  fs::path bundle() const { return environment.root() / "granite"; }
  void writeManifest(const nlohmann::json& json) const {
    std::ofstream(bundle() / "granite_manifest.json", std::ios::trunc) << json.dump();
  }
  // Turns a failed load into its text so that a test can compare whole messages. Only
  // GraniteAsrError is caught; another exception type escapes and fails the test. A load that
  // succeeds gives "no error", which matches no expected message.
  std::string loadFailure(bool speed = false) {
    try {
      GraniteAsrModels::load(bundle(), MLComputeUnits::cpuOnly, speed);
    } catch (const GraniteAsrError& error) {
      return error.what();
    }
    return "no error";
  }
  static std::vector<std::string> compiledModels(const fs::path& artifacts) {
    std::vector<std::string> names;
    // With the error code, a missing folder gives an empty list instead of an exception. The names
    // are sorted because directory order is unspecified and two listings are compared with each
    // other.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(artifacts, ignored)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool loggedInfo(const std::string& line) {
    const auto lines = infoLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(GraniteAsrModelsTest, LoadsTheBalancedAndSpeedModelsAndLogsTheWindows) {
  granite::writeBundle(bundle());
  const auto models = GraniteAsrModels::load(bundle(), MLComputeUnits::cpuAndNeuralEngine, true);
  ASSERT_TRUE(models.balancedModel);
  ASSERT_TRUE(models.speedModel);
  EXPECT_EQ(models.balancedModel->url().parent_path(), GraniteAsrModels::compiledArtifactsDirectory(bundle()));
  // rfind with position 0 is a prefix test. The name carries the compute-unit choice, "ane" here
  // and "cpu" for cpuOnly, and the rest after the prefix is left unchecked.
  EXPECT_EQ(models.balancedModel->url().filename().string().rfind("granite_bpe_greedy_35s_ane_", 0), 0u);
  EXPECT_TRUE(models.balancedModel->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(models.balancedModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.manifest, granite::manifest());
  EXPECT_EQ(models.modelDirectory, bundle());
  EXPECT_EQ(models.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(models.tokenizer);
  const auto lines = infoLines();
  const std::vector<std::string> expected = {"Loaded Granite NAR CoreML models from " + bundle().string(),
                                             "Granite balanced window: 2s", "Granite speed window: 3s",
                                             "Granite compute units: 3"};
  // The four lines must appear next to each other and in this order, but other log lines may come
  // before or after them.
  EXPECT_TRUE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end());
}

TEST_F(GraniteAsrModelsTest, ManifestAndWindowFailures) {
  // Nothing has been written yet, so even the folder is missing, and the manifest is the first
  // thing reported.
  EXPECT_EQ(loadFailure(), "Granite manifest not found at " + (bundle() / "granite_manifest.json").string());
  granite::writeBundle(bundle());
  const std::string prefix = "Failed to decode Granite manifest at " + (bundle() / "granite_manifest.json").string() + ": ";

  // Each case starts again from the intact fixture manifest, so that just one fault is present and
  // the message can be matched in full.
  auto json = granite::manifest().toJson();
  json.erase("speed_overlap_seconds");
  writeManifest(json);
  EXPECT_EQ(loadFailure(), prefix + "key 'speed_overlap_seconds' not found");

  json = granite::manifest().toJson();
  json["n_fft"] = 32.5;
  writeManifest(json);
  EXPECT_EQ(loadFailure(), prefix + "key 'n_fft' must be an integer");

  json = granite::manifest().toJson();
  json["windows"]["2s"].erase("bpe_frames");
  writeManifest(json);
  EXPECT_EQ(loadFailure(), prefix + "window '2s': key 'bpe_frames' not found");

  std::ofstream(bundle() / "granite_manifest.json", std::ios::trunc) << "{";
  // Only the prefix is compared, since the rest of the message is the JSON parser's own wording.
  EXPECT_EQ(loadFailure().rfind(prefix, 0), 0u);
  // A number past a double's range, which the parser reports as out of range.
  std::ofstream(bundle() / "granite_manifest.json", std::ios::trunc) << R"({"n_fft": 1e400})";
  EXPECT_EQ(loadFailure().rfind(prefix, 0), 0u);

  json = granite::manifest().toJson();
  // The fixture has no 35s window. A missing default window is an error, unlike a missing speed
  // window, which merely leaves speedModel empty.
  json["default_window_seconds"] = 35;
  writeManifest(json);
  EXPECT_EQ(loadFailure(), "Required Granite CoreML model not found: window 35s");

  // The good manifest has to come back first, or the window error above would hide the missing
  // package.
  writeManifest(granite::manifest().toJson());
  fs::remove_all(bundle() / granite::kBalancedPackage);
  EXPECT_EQ(loadFailure(), "Required Granite CoreML model not found: granite_bpe_greedy_35s.mlpackage");
  // The balanced package is still gone at this point, yet the tokenizer is what gets reported:
  // load checks the tokenizer before it looks for the model.
  fs::remove(bundle() / "tokenizer.json");
  EXPECT_EQ(loadFailure(), "Granite tokenizer not found at " + (bundle() / "tokenizer.json").string());
}

TEST_F(GraniteAsrModelsTest, SpeedModelOnlyWhenAskedDistinctAndListed) {
  granite::writeBundle(bundle());
  EXPECT_FALSE(GraniteAsrModels::load(bundle(), MLComputeUnits::cpuOnly, false).speedModel);

  auto json = granite::manifest().toJson();
  // The balanced window is 2s as well, so a speed window of 2 would load the same model twice;
  // speedModel stays empty even though it was asked for.
  json["speed_window_seconds"] = 2;
  writeManifest(json);
  // Clearing the sink makes sure that the line found below comes from the next load and not from
  // an earlier one.
  log.sink().clear();
  EXPECT_FALSE(GraniteAsrModels::load(bundle(), MLComputeUnits::cpuOnly, true).speedModel);
  EXPECT_TRUE(loggedInfo("Granite speed window: 2s"));

  // No 7s window is listed in the manifest. The load still succeeds, and the log names the window
  // that was asked for.
  json["speed_window_seconds"] = 7;
  writeManifest(json);
  log.sink().clear();
  EXPECT_FALSE(GraniteAsrModels::load(bundle(), MLComputeUnits::cpuOnly, true).speedModel);
  EXPECT_TRUE(loggedInfo("Granite speed window: 7s"));
}

TEST_F(GraniteAsrModelsTest, AShippedCompiledModelWinsOverThePackageAndTheCache) {
  granite::writeBundle(bundle());
  testing::writeModelBundle(bundle(), granite::windowModel(granite::manifest().windows.at("2s")));
  const auto models = GraniteAsrModels::load(bundle(), MLComputeUnits::cpuOnly, false);
  EXPECT_EQ(models.balancedModel->url(), bundle() / "granite_bpe_greedy_35s.mlmodelc");
  // The cache folder was not even created, which shows that nothing was compiled although the
  // package is there too.
  EXPECT_FALSE(fs::exists(GraniteAsrModels::compiledArtifactsDirectory(bundle())));
}

TEST_F(GraniteAsrModelsTest, CompiledModelsAreReusedAndMadeAnewAfterAChange) {
  const fs::path spaced = environment.root() / "my granite bundle";
  granite::writeBundle(spaced);
  const fs::path artifacts = GraniteAsrModels::compiledArtifactsDirectory(spaced);
  EXPECT_EQ(artifacts.parent_path(), environment.root() / "home/.cache/Sonmark/CompiledGraniteModels");
  // Spaces in the bundle's name become underscores. The hash of the absolute, normalised path
  // keeps apart two bundles that have the same folder name in different places.
  EXPECT_EQ(artifacts.filename().string(),
            "my_granite_bundle-" + GraniteAsrModels::fnv1a64(fs::absolute(spaced).lexically_normal().string()));
  EXPECT_EQ(GraniteAsrModels::fnv1a64(""), "cbf29ce484222325");

  GraniteAsrModels::load(spaced, MLComputeUnits::cpuOnly, false);
  const auto first = compiledModels(artifacts);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("granite_bpe_greedy_35s_cpu_", 0), 0u) << first[0];
  // ".mlmodelc" has nine characters, so this compares the end of the name.
  EXPECT_EQ(first[0].substr(first[0].size() - 9), ".mlmodelc");

  // Reused: nothing new, and no staging or lock folder left behind.
  GraniteAsrModels::load(spaced, MLComputeUnits::cpuOnly, false);
  EXPECT_EQ(compiledModels(artifacts), first);

  // Another compute-unit choice and an item touched inside the package each make a model beside
  // the old.
  GraniteAsrModels::load(spaced, MLComputeUnits::all, false);
  const auto package = spaced / granite::kBalancedPackage;
  // Takes whichever item the iterator yields first, so the package must not be empty. The time is
  // moved by whole seconds, which stays visible on file systems with coarse timestamps.
  const auto item = fs::recursive_directory_iterator(package)->path();
  fs::last_write_time(item, fs::last_write_time(item) + std::chrono::seconds(5));
  GraniteAsrModels::load(spaced, MLComputeUnits::cpuOnly, false);
  const auto after = compiledModels(artifacts);
  // One model from the first cpuOnly load, one for the compute-unit choice all, and one for
  // cpuOnly after the touch. Older models are not deleted.
  EXPECT_EQ(after.size(), 3u);
  for (const auto& name : after) EXPECT_EQ(name.find(".staging."), std::string::npos) << name;
}

TEST_F(GraniteAsrModelsTest, PresenceNeedsManifestTokenizerFiltersAndEveryPackage) {
  EXPECT_FALSE(GraniteAsrModels::modelsExist(bundle()));
  granite::writeBundle(bundle());
  EXPECT_TRUE(GraniteAsrModels::modelsExist(bundle()));
  // A compiled model does not stand in for its package.
  testing::writeModelBundle(bundle(), granite::windowModel(granite::manifest().windows.at("3s")));
  fs::remove_all(bundle() / granite::kSpeedPackage);
  EXPECT_FALSE(GraniteAsrModels::modelsExist(bundle()));
  // Writing the bundle again brings the speed package back, leaving the filter file as the one
  // missing piece below.
  granite::writeBundle(bundle());
  fs::remove(bundle() / granite::kFilterFile);
  EXPECT_FALSE(GraniteAsrModels::modelsExist(bundle()));
  EXPECT_EQ(GraniteAsrModels::defaultCacheDirectory(),
            environment.root() / "home/.local/share/Sonmark/Models/granite-speech-4.1-2b-nar-coreml");
}

TEST_F(GraniteAsrModelsTest, DownloadSkipsACompleteFolderUnlessForced) {
  // The bundle is placed in the hub's folder for the repository, from which the download without
  // arguments fills the default cache directory.
  granite::writeBundle(hub.repoFolder(granite::kRepository));
  const fs::path target = GraniteAsrModels::download();
  EXPECT_EQ(target, GraniteAsrModels::defaultCacheDirectory());
  EXPECT_TRUE(GraniteAsrModels::modelsExist(target));

  // The first download made requests of its own; without this reset the count of zero below could
  // not hold.
  hub.clearRequests();
  EXPECT_EQ(GraniteAsrModels::download(target), target);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(loggedInfo("Granite NAR CoreML bundle already present at " + target.string()));

  // This file is not part of the bundle. Its disappearance shows that a forced download clears the
  // old folder and does not just write over it.
  std::ofstream(target / "stale.txt") << "old";
  GraniteAsrModels::download(target, /*force=*/true);
  EXPECT_FALSE(fs::exists(target / "stale.txt"));
  EXPECT_GT(hub.fileRequestCount(), 0u);
  const auto models = GraniteAsrModels::downloadAndLoad(target, MLComputeUnits::cpuOnly, true);
  EXPECT_TRUE(models.balancedModel && models.speedModel);
}

}  // namespace
}  // namespace sonmark
