#include "Sonmark/Diarizer/Streaming/DiarizerModels.h"

#include <chrono>
#include <cstdlib>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/SystemInfo.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const AppLogger& logger() {
  static const AppLogger log("DiarizerModels");
  return log;
}

const std::string kSegmentationFile(ModelNames::Diarizer::segmentationFile);
const std::string kEmbeddingFile(ModelNames::Diarizer::embeddingFile);

}  // namespace

std::vector<std::string> DiarizerModels::requiredModelNames() {
  const auto& names = ModelNames::Diarizer::requiredModels();
  return {names.begin(), names.end()};
}

fs::path DiarizerModels::defaultModelsDirectory() {
  return Folders::applicationSupport() / "Sonmark" / "Models" / Repo(Repo::diarizer).folderName();
}

MLModelConfiguration DiarizerModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits =
      std::getenv("CI") != nullptr ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
  return configuration;
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& directory,
                                        const std::optional<MLModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  logger().info("Checking for diarizer models...");
  const auto start = Clock::now();
  const fs::path target = directory.value_or(defaultModelsDirectory());
  const MLModelConfiguration settings = configuration.value_or(defaultConfiguration());
  const auto names = requiredModelNames();
  const AppLogger& catalogue = DownloadUtils::logger();
  SystemInfo::logOnce(catalogue);

  // The catalogue keeps the repository in a folder of its own name under the directory it is
  // given: the parent of `target`, whatever `target` is called.
  const fs::path parent = target.parent_path();
  const auto loadOnce = [&] {
    return DownloadUtils::loadModelsOnce(Repo::diarizer, names, parent, settings.computeUnits, std::nullopt,
                                         progressHandler);
  };
  DownloadUtils::LoadedModels models;
  try {
    models = loadOnce();
  } catch (const std::exception& error) {
    catalogue.warning(std::string("First load failed: ") + error.what());
    catalogue.info("Deleting cache and re-downloading\u2026");
    std::error_code ignored;
    fs::remove_all(parent / Repo(Repo::diarizer).folderName(), ignored);
    models = loadOnce();
  }

  auto segmentation = models.find(kSegmentationFile);
  auto embedding = models.find(kEmbeddingFile);
  if (segmentation == models.end() || embedding == models.end() || segmentation->second == nullptr ||
      embedding->second == nullptr) {
    throw DiarizerError::modelDownloadFailed();
  }
  return DiarizerModels{segmentation->second, embedding->second,
                        std::chrono::duration<double>(Clock::now() - start).count()};
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& directory,
                                                const std::optional<MLModelConfiguration>& configuration,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
  return download(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& directory,
                                    const std::optional<MLModelConfiguration>& configuration,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
  return download(directory.value_or(defaultModelsDirectory()), configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<MLModelConfiguration>& configuration) {
  logger().info("Loading predownloaded models");
  const MLModelConfiguration settings = configuration.value_or(defaultConfiguration());
  const auto start = Clock::now();
  auto segmentation = MLModel::load(localSegmentationModel, settings);
  auto embedding = MLModel::load(localEmbeddingModel, settings);
  return DiarizerModels{std::move(segmentation), std::move(embedding),
                        std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace sonmark
