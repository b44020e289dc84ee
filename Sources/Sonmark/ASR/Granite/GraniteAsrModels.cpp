/*
 * Finds, downloads and loads a Granite bundle from a model folder. download returns a folder,
 * fetching into it unless modelsExist finds the bundle there, and load reads that folder's
 * manifest and tokenizer before its window models. Every model goes through loadPackage, which
 * takes a ready compiled model if there is one and otherwise goes through the shared compile
 * cache. GraniteAsrManager uses the same path when it needs the speed model later.
 */
#include "Sonmark/ASR/Granite/GraniteAsrModels.h"

#include "Sonmark/ASR/Granite/GraniteAsrBundleDownloader.h"
#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteJson.h"
#include "Sonmark/Foundation/SystemLogger.h"
#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

const SystemLogger& logger() {
  static const SystemLogger instance("GraniteAsrModels");
  return instance;
}

// Compiles into "CompiledGraniteModels" without log lines. The lock admits one compiler of a
// package at a time; the staging copy keeps a half-copied model from ever standing at its final
// name, so another process never loads one or has one removed under it.
const CompiledModelCache& cache() {
  static const CompiledModelCache instance(CompiledModelCache::Options{
      .family = GraniteAsrModels::compiledModelsFolder, .lock = true, .staging = true, .messages = {}, .lockOptions = {}});
  return instance;
}

bool itemExists(const fs::path& path) {
  // With an error code the check does not throw on a file system error; such a path counts as
  // absent.
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace

GraniteAsrManifest GraniteAsrModels::readManifest(const fs::path& folder) {
  return GraniteJson::readManifest<GraniteAsrManifest>(folder / manifestFile);
}

GraniteAsrModels GraniteAsrModels::load(const fs::path& folder, MLComputeUnits computeUnits, bool loadSpeedModel) {
  GraniteAsrModels models;
  models.manifest = readManifest(folder);
  // Manifest and tokenizer come before the models, so a failure in either ends the call before the
  // costly model load.
  models.tokenizer = std::make_shared<const GraniteTokenizer>(folder);
  const std::string balancedKey = GraniteAsrManifest::windowKey(models.manifest.defaultWindowSeconds);
  const auto balanced = models.manifest.windows.find(balancedKey);
  if (balanced == models.manifest.windows.end()) throw GraniteAsrError::modelNotFound("window " + balancedKey);
  models.balancedModel = loadWindowModel(balanced->second, folder, computeUnits);
  const std::string speedKey = GraniteAsrManifest::windowKey(models.manifest.speedWindowSeconds);
  // With equal keys the balanced model already covers the speed window, and loading it twice would
  // only cost memory.
  if (loadSpeedModel && speedKey != balancedKey) {
    // A missing speed entry is no error here, unlike a missing balanced one. The speed model just
    // stays null.
    if (const auto speed = models.manifest.windows.find(speedKey); speed != models.manifest.windows.end()) {
      models.speedModel = loadWindowModel(speed->second, folder, computeUnits);
    }
  }
  // Kept so that the speed package can be loaded later from the same place and with the same
  // compute units.
  models.modelDirectory = folder;
  models.computeUnits = computeUnits;
  logger().info("Loaded Granite NAR CoreML models from " + folder.string());
  logger().info("Granite balanced window: " + balancedKey);
  logger().info("Granite speed window: " + speedKey);
  logger().info("Granite compute units: " + std::to_string(static_cast<int>(computeUnits)));
  return models;
}

std::shared_ptr<MLModel> GraniteAsrModels::loadWindowModel(const GraniteWindowMeta& window, const fs::path& folder,
                                                           MLComputeUnits computeUnits) {
  return loadPackage(window.package, folder, computeUnits);
}

std::shared_ptr<MLModel> GraniteAsrModels::loadPackage(const std::string& name, const fs::path& folder,
                                                       MLComputeUnits computeUnits) {
  const fs::path package = folder / name;
  // The compiled model beside the package, with only the last extension replaced: "a.mlpackage"
  // gives "a.mlmodelc". It wins over the package and bypasses the cache.
  const fs::path shipped = folder / (package.stem().string() + ".mlmodelc");
  if (!itemExists(shipped) && !itemExists(package)) throw GraniteAsrError::modelNotFound(name);
  MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  // Lets the GPU accumulate in half precision, which trades some numeric accuracy for speed.
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  if (itemExists(shipped)) return MLModel::load(shipped, configuration);
  // The target name depends on the compute units as well as on the package.
  return cache().loadCompiledModel(
      package, compiledArtifactsDirectory(folder) / CompiledModelCache::compiledModelName(package, computeUnits),
      configuration);
}

fs::path GraniteAsrModels::compiledModelURL(const fs::path& package, const fs::path& sourceDirectory,
                                            MLComputeUnits computeUnits) {
  return cache().compiledModelURL(package, compiledArtifactsDirectory(sourceDirectory), computeUnits);
}

fs::path GraniteAsrModels::compiledArtifactsDirectory(const fs::path& folder) {
  return cache().artifactsDirectory(folder);
}

std::string GraniteAsrModels::fnv1a64(std::string_view text) { return CompiledModelCache::fnv1a64(text); }

bool GraniteAsrModels::modelsExist(const fs::path& folder) {
  GraniteAsrManifest manifest;
  try {
    manifest = GraniteAsrManifest::decode(readModelFile(folder / manifestFile));
  } catch (const std::exception&) {
    // A manifest that is absent, unreadable or malformed means no usable bundle, so download
    // fetches instead of failing.
    return false;
  }
  if (!itemExists(folder / manifest.tokenizer) || !itemExists(folder / manifest.melFilters)) return false;
  for (const auto& [key, window] : manifest.windows) {
    // Every listed window must have its package, the speed window included, even if only the
    // balanced one will be loaded. Presence is tested, not content.
    if (!itemExists(folder / window.package)) return false;
  }
  return true;
}

fs::path GraniteAsrModels::defaultCacheDirectory() {
  fs::path base = Folders::applicationSupport();
  // Without an application support folder the bundle goes to the temporary one, where the system
  // may delete it.
  if (base.empty()) base = Folders::temporary();
  return base / "Sonmark" / "Models" / "granite-speech-4.1-2b-nar-coreml";
}

fs::path GraniteAsrModels::download(const std::optional<fs::path>& folder, bool force,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path target = folder.value_or(defaultCacheDirectory());
  if (force) {
    // The downloader skips files that are already in the folder, so a forced download has to empty
    // it first. Without force, an incomplete folder keeps its files and only the missing ones are
    // fetched.
    if (itemExists(target)) fs::remove_all(target);
  } else if (modelsExist(target)) {
    logger().info("Granite NAR CoreML bundle already present at " + target.string());
    return target;
  }
  GraniteAsrBundleDownloader::download(target, progressHandler);
  return target;
}

GraniteAsrModels GraniteAsrModels::downloadAndLoad(const std::optional<fs::path>& folder, MLComputeUnits computeUnits,
                                                   bool loadSpeedModel,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
  // Never forces, so a complete bundle is loaded without a new download.
  return load(download(folder, false, progressHandler), computeUnits, loadSpeedModel);
}

}  // namespace sonmark
