/*
 * Turns a repository and a list of bundle names into loaded models, and deletes cached
 * repositories. loadModelsOnce checks the cache folder, downloads if needed, then validates and
 * loads the bundles one after another. loadModels wraps it with one retry on an emptied cache.
 * Both work on the same folder, `directory` / repo.folderName(), which the retry and
 * clearModelCache remove whole.
 */
#include <chrono>
#include <cstdio>

#include "Sonmark/Foundation/SystemInfo.h"
#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark::DownloadUtils {

namespace fs = std::filesystem;

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                            const fs::path& directory, MLComputeUnits computeUnits,
                            const std::optional<std::string>& variant,
                            const ProgressHandler& progressHandler, std::stop_token token) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const fs::path cacheFolder = directory / repo.folderName();

  // One missing name is enough to fetch the repository. A path that cannot be examined counts as
  // missing too, because this overload of exists returns false on an error.
  bool complete = true;
  for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) {
    std::error_code error;
    if (!fs::exists(cacheFolder / name, error)) {
      complete = false;
      break;
    }
  }
  if (!complete) {
    logger().info("Models not found in cache at " + cacheFolder.string());
    downloadRepo(repo, directory, variant, progressHandler, token);
  } else {
    logger().info("Found " + repo.folderName() + " locally, no download needed");
    // Loading fills the upper half of the progress range, so a cache hit reports the lower half as
    // done, with 0 of 0 files.
    if (progressHandler) progressHandler({0.5, DownloadPhase::downloading(0, 0)});
  }

  MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;

  LoadedModels models;
  const std::size_t n = modelNames.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The token is not passed to MLModel::load, so a stop request takes effect between bundles and
    // not during one.
    checkCancellation(token);
    const std::string& name = modelNames[i];
    const fs::path bundle = cacheFolder / name;
    std::error_code error;
    const auto status = fs::status(bundle, error);
    // A failed status call yields a type that exists treats as absent, so such a bundle is
    // reported here as not found.
    if (!fs::exists(status)) {
      throw FileError(FileError::noSuchFile, bundle, "Model file not found: " + name);
    }
    if (!fs::is_directory(status)) {
      throw FileError(FileError::fileReadCorruptFile, bundle,
                      "Model path is not a directory: " + name);
    }
    const fs::path marker = bundle / "coremldata.bin";
    if (!fs::exists(marker, error)) {
      logger().error("Missing coremldata.bin in " + name);
      throw FileError(FileError::fileReadCorruptFile, marker,
                      "Missing coremldata.bin in model: " + name);
    }
    if (progressHandler) {
      // With four bundles, the second (i = 1) reports 0.5 + 0.5 * 1 / 4 = 0.625 before its load
      // starts. An empty list skips the loop, so n is not zero here.
      progressHandler({0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
                       DownloadPhase::compiling(name)});
    }
    const auto start = std::chrono::steady_clock::now();
    // A name listed twice is loaded twice, and the later model replaces the earlier one under the
    // same key.
    models[name] = MLModel::load(bundle, configuration);
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
    logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
  }
  if (progressHandler) progressHandler({1.0, DownloadPhase::compiling("")});
  return models;
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                        const fs::path& directory, MLComputeUnits computeUnits,
                        const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler, std::stop_token token) {
  SystemInfo::logOnce(logger());
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler,
                          token);
  } catch (const CancellationError&) {
    // The caller gave up: not a failed attempt, so neither the cache nor a retry is touched.
    throw;
  } catch (const std::exception& error) {
    // A stop can surface as some other error, such as a failed transfer. Checking the token keeps
    // that from deleting the cache and starting again.
    if (token.stop_requested()) throw;
    logger().warning(std::string("First load failed: ") + error.what());
  } catch (...) {
    if (token.stop_requested()) throw;
    logger().warning("First load failed: Unknown error");
  }
  logger().info("Deleting cache and re-downloading\u2026");
  std::error_code ignored;
  // This removes everything stored for the repository, not just the bundles named in this call. A
  // failed removal is ignored and the second attempt works with what is left.
  fs::remove_all(directory / repo.folderName(), ignored);
  // Being outside the try block, this attempt's error goes straight to the caller. Its progress
  // reports start over, so a handler can see the fraction fall.
  return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler,
                        token);
}

void clearModelCache(Repo repo, const fs::path& directory) {
  std::error_code ignored;
  fs::remove_all(directory / repo.folderName(), ignored);
}

void clearAllModelCaches() {
  std::error_code ignored;
  // Each removal ignores its own failure, so trouble with the first root does not keep the second
  // from being tried.
  fs::remove_all(Folders::applicationSupport() / "Sonmark" / "Models", ignored);
  fs::remove_all(Folders::home() / ".cache" / "sonmark" / "Models", ignored);
  logger().info("All model caches cleared");
}

}  // namespace sonmark::DownloadUtils
