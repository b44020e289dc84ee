/*
 * Turns a models folder, or two model paths, into a loaded pair of segmentation and embedding
 * models with the time that took. The folder route goes through download(), which settles the
 * defaults, has DownloadUtils fetch and load by file name, then picks the two models out of the
 * returned map; downloadIfNeeded() and the folder form of load() forward to it. The two-path
 * load() goes straight to MLModel and downloads nothing. No state is kept between calls apart from
 * the logger and the two name constants.
 */
#include "Sonmark/Diarizer/Streaming/DiarizerModels.h"

#include <chrono>
#include <cstdlib>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Foundation/AppLogger.h"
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

// These are the keys looked up in the map that loadModels returns, so they must equal the names it
// was asked for.
const std::string kSegmentationFile(ModelNames::Diarizer::segmentationFile);
const std::string kEmbeddingFile(ModelNames::Diarizer::embeddingFile);

}  // namespace

std::vector<std::string> DiarizerModels::requiredModelNames() {
  const auto& names = ModelNames::Diarizer::requiredModels();
  return {names.begin(), names.end()};
}

// The last component has to be the repository's own folder name: download() takes the parent of
// this path and the catalogue appends that name again, which leads back to the same folder.
fs::path DiarizerModels::defaultModelsDirectory() {
  return Folders::applicationSupport() / "Sonmark" / "Models" / Repo(Repo::diarizer).folderName();
}

MLModelConfiguration DiarizerModels::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // Only the presence of the variable counts; its value is not read, so CI=false also selects CPU
  // and Neural Engine.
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

  // The catalogue keeps the repository in a folder of its own name under the directory it is
  // given: the parent of `target`, whatever `target` is called. Its loader logs the host once
  // and retries once after deleting that folder, with its two messages under its own logger.
  const DownloadUtils::LoadedModels models = DownloadUtils::loadModels(
      Repo::diarizer, names, target.parent_path(), settings.computeUnits, std::nullopt, progressHandler);

  auto segmentation = models.find(kSegmentationFile);
  auto embedding = models.find(kEmbeddingFile);
  // A null entry counts as missing, so a result returned from here holds two usable pointers.
  if (segmentation == models.end() || embedding == models.end() || segmentation->second == nullptr ||
      embedding->second == nullptr) {
    throw DiarizerError::modelDownloadFailed();
  }
  // The clock started before loadModels, so the duration includes any download and retry, not just
  // the model load.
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
  // The models load one after the other, and an exception from either leaves the function before a
  // result exists, so a caller never gets half a pair.
  auto segmentation = MLModel::load(localSegmentationModel, settings);
  auto embedding = MLModel::load(localEmbeddingModel, settings);
  return DiarizerModels{std::move(segmentation), std::move(embedding),
                        std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace sonmark
