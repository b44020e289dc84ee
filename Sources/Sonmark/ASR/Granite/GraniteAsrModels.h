#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Sonmark/ASR/Granite/GraniteAsrManifest.h"
#include "Sonmark/ASR/Granite/GraniteTokenizer.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// A loaded Granite NAR bundle: the balanced window model, optionally the speed window model,
// the manifest and the folder's tokenizer. Immutable once loaded.
struct GraniteAsrModels {
  std::shared_ptr<MLModel> balancedModel;
  // Present only when asked for, distinct from the balanced window and listed in the manifest.
  std::shared_ptr<MLModel> speedModel;
  GraniteAsrManifest manifest;
  std::shared_ptr<const GraniteTokenizer> tokenizer;
  std::filesystem::path modelDirectory;
  MLComputeUnits computeUnits = MLComputeUnits::all;

  static constexpr const char* manifestFile = "granite_manifest.json";
  // Under Caches/"Sonmark".
  static constexpr const char* compiledModelsFolder = "CompiledGraniteModels";

  // Manifest, tokenizer, balanced model, then the speed model when asked for; the first
  // failure ends the load.
  static GraniteAsrModels load(const std::filesystem::path& folder, MLComputeUnits computeUnits,
                               bool loadSpeedModel = false);
  // The model of a window entry, through the package loader.
  static std::shared_ptr<MLModel> loadWindowModel(const GraniteWindowMeta& window, const std::filesystem::path& folder,
                                                  MLComputeUnits computeUnits);

  // Downloads the bundle into `folder` (the default cache folder when none is given) unless it
  // is complete; with `force` the folder is removed first. Returns the folder.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                        bool force = false,
                                        const DownloadUtils::ProgressHandler& progressHandler = {});
  static GraniteAsrModels downloadAndLoad(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          MLComputeUnits computeUnits = MLComputeUnits::all,
                                          bool loadSpeedModel = false,
                                          const DownloadUtils::ProgressHandler& progressHandler = {});

  // The manifest decodes and its tokenizer, mel filters and every window package exist.
  static bool modelsExist(const std::filesystem::path& folder);
  // <Application Support>/Sonmark/Models/granite-speech-4.1-2b-nar-coreml.
  static std::filesystem::path defaultCacheDirectory();

  // Shared with the Granite Plus bundle. A compiled model of the package's stem shipped in the
  // folder wins; otherwise the package is compiled once into the cache and reused.
  static std::shared_ptr<MLModel> loadPackage(const std::string& name, const std::filesystem::path& folder,
                                              MLComputeUnits computeUnits);
  // The cache's compiled model of a package of `sourceDirectory`, compiled first when absent.
  static std::filesystem::path compiledModelURL(const std::filesystem::path& package,
                                                const std::filesystem::path& sourceDirectory,
                                                MLComputeUnits computeUnits);
  // Caches/"Sonmark"/"CompiledGraniteModels"/(leaf "-" fnv1a64 of the folder's path).
  static std::filesystem::path compiledArtifactsDirectory(const std::filesystem::path& folder);
  static std::string fnv1a64(std::string_view text);

  // The manifest of a folder; manifestMissing or invalidManifest.
  static GraniteAsrManifest readManifest(const std::filesystem::path& folder);
};

}  // namespace sonmark
