/*
 * Checks how DiarizerModels downloads, reloads and configures its two models. publish() puts a
 * model set into the test hub's folder for the repo, and the download and load calls fetch it into
 * a cache under the environment root. Returned models don't show how many attempts they took, so
 * retryLines() reads that from the captured log. A test that expects a download to succeed has to
 * call publish() first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Diarizer/Streaming/DiarizerModels.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Support/Fixtures/Diarizer/DiarizerFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace fixtures = testing::diarizer;

class DiarizerModelsTest : public testing::HubTest {
 protected:
  void publish() { fixtures::writeModelSet(hub.repoFolder(fixtures::kRepoId)); }
  // Gives the log lines of a retry in order: the failed first load, then the deletion of the
  // cache. An empty result means that the first load worked, two lines mean one retry. The texts
  // are matched literally, so rewording a message in the downloader makes it vanish here.
  std::vector<std::string> retryLines() {
    std::vector<std::string> lines;
    for (const auto& entry : log.sink().entries()) {
      if (entry.category != "DownloadUtils") continue;
      if (entry.message.rfind("First load failed: ", 0) == 0 || entry.message == "Deleting cache and re-downloading\u2026") {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }
};

TEST_F(DiarizerModelsTest, ModelsGoBesideTheGivenFolder) {
  publish();
  const fs::path custom = environment.root() / "base" / "custom";
  // Only the parent of the given path counts: base/custom leads to
  // base/speaker-diarization-coreml, and custom itself isn't created.
  const auto models = DiarizerModels::download(custom);
  ASSERT_NE(models.segmentationModel, nullptr);
  ASSERT_NE(models.embeddingModel, nullptr);
  EXPECT_GT(models.compilationDuration, 0);
  EXPECT_TRUE(fs::exists(environment.root() / "base" / "speaker-diarization-coreml" / "wespeaker_v2.mlmodelc"));
  EXPECT_FALSE(fs::exists(custom));
  EXPECT_TRUE(log.sink().contains("Checking for diarizer models..."));
  EXPECT_TRUE(retryLines().empty());

  const auto defaults = DiarizerModels::load();
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(),
            environment.root() / "home/.local/share" / "Sonmark" / "Models" / "speaker-diarization-coreml");
  EXPECT_TRUE(fs::exists(DiarizerModels::defaultModelsDirectory() / "pyannote_segmentation.mlmodelc"));
  EXPECT_NE(defaults.segmentationModel, nullptr);
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::vector<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST_F(DiarizerModelsTest, ABrokenCacheIsLoadedAgainOnce) {
  publish();
  const fs::path cache = environment.root() / "base" / "speaker-diarization-coreml";
  // Both model folders exist but lack coremldata.bin, so the cache looks present and fails only on
  // loading.
  for (const char* name : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
    fs::create_directories(cache / name);
    std::ofstream(cache / name / "model.json") << "{}";
  }
  const auto models = DiarizerModels::downloadIfNeeded(cache);
  EXPECT_NE(models.embeddingModel, nullptr);
  const auto lines = retryLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("coremldata.bin"), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::exists(cache / "pyannote_segmentation.mlmodelc" / "coremldata.bin"));
}

TEST_F(DiarizerModelsTest, TheSecondFailureIsThrown) {
  hub.failRequests(500);
  try {
    DiarizerModels::download(environment.root() / "base" / "speaker-diarization-coreml");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_EQ(retryLines().size(), 2u);
    // Both attempts meet the same failing hub, which is why the text of the thrown error equals
    // the one logged for the first load.
    EXPECT_EQ(retryLines()[0], std::string("First load failed: ") + error.what());
  }
}

TEST_F(DiarizerModelsTest, LocalModelsAndDefaultConfiguration) {
  {
    // The braces end one override before the next begins. With CI unset all compute units are
    // allowed; once it is set, the GPU is left out.
    testing::ScopedEnv ci("CI", std::nullopt);
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
  {
    testing::ScopedEnv ci("CI", "");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  }

  const fs::path folder = environment.root() / "local";
  fixtures::writeModelSet(folder);
  const auto models = DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc",
                                           MLModelConfiguration{MLComputeUnits::cpuOnly, false});
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(log.sink().contains("Loading predownloaded models"));
  // Explicit paths are loaded as given, and a missing one throws.
  EXPECT_ANY_THROW(DiarizerModels::load(folder / "missing.mlmodelc", folder / "wespeaker_v2.mlmodelc"));
}

}  // namespace
}  // namespace sonmark
