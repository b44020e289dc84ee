/*
 * Gets a model set ready for use: it picks the repository for a version, has its models fetched
 * and opened, and bundles them with the vocabulary. The work sits in download, which makes the
 * files present and returns a folder, and in load, which turns a folder into an AsrModels; the
 * loading shortcuts choose a folder, version or configuration and forward to these two. Both treat
 * the given folder as a neighbour of the version's repository folder and so work from its parent
 * path. Versions that need local models are never fetched here, and cancellation is checked
 * between the slow steps.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/FileError.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

// A function-local static is built on the first call, and the language makes that safe when
// several threads log at once.
const AppLogger& logger() {
  static const AppLogger log("AsrModels");
  return log;
}

// The switch has no default, so a compiler can warn when a new version lacks a case. A value
// outside the cases ends at the last line and gets the same repository as v3.
Repo repositoryOf(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2: return Repo::parakeetV2;
    case AsrModelVersion::v3: return Repo::parakeet;
    case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tarnParakeetMini: return Repo::tarnParakeetMini;
    case AsrModelVersion::tarnParakeetPico: return Repo::tarnParakeetPico;
    case AsrModelVersion::tarnParakeetPro: return Repo::tarnParakeetPro;
  }
  return Repo::parakeet;
}

std::string unitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly:
    case MLComputeUnits::cpuAndGPU:
    case MLComputeUnits::all:
    case MLComputeUnits::cpuAndNeuralEngine:
      return computeUnitsName(units);
  }
  // Reached only by a value outside the four cases, for example one cast from an integer; the
  // number is kept so that the log still shows it.
  return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

struct DownloadSpec {
  std::string fileName;
  MLComputeUnits computeUnits;
};

// A fused set has no encoder file of its own, so it yields three entries and its preprocessor goes
// to the Neural Engine. A separate-encoder set yields four, with the preprocessor kept on the CPU.
std::vector<DownloadSpec> downloadSpecs(AsrModelVersion version) {
  const std::string preprocessor{ParakeetModelFiles::preprocessorFile};
  const std::string encoder{ParakeetModelFiles::encoderFile};
  const std::string decoder{ParakeetModelFiles::decoderFile};
  const std::string joint{ParakeetModelFiles::jointFile};
  constexpr auto ane = MLComputeUnits::cpuAndNeuralEngine;
  if (version.hasFusedEncoder()) return {{preprocessor, ane}, {decoder, ane}, {joint, ane}};
  return {{preprocessor, MLComputeUnits::cpuOnly}, {encoder, ane}, {decoder, ane}, {joint, ane}};
}

// Turns a missing entry into null, so that load can name the model that failed in its own error
// instead of handling a lookup failure.
std::shared_ptr<MLModel> found(const DownloadUtils::LoadedModels& models, const std::string& name) {
  const auto it = models.find(name);
  return it == models.end() ? nullptr : it->second;
}

}  // namespace

// Control either leaves early for loadLocalOnly or goes through DownloadUtils for each model
// group. Nothing is returned until the preprocessor, decoder, joint network and, for a
// separate-encoder version, the encoder are all present.
AsrModels AsrModels::load(const fs::path& folder, std::optional<MLModelConfiguration> configuration,
                          AsrModelVersion version, const DownloadUtils::ProgressHandler& progressHandler,
                          std::stop_token token) {
  checkCancellation(token);
  if (version.requiresLocalModels()) return loadLocalOnly(folder, version, configuration, token);
  // A folder with the pieces of a split encoder has to be caught here, because the code below only
  // builds a set with a whole encoder and leaves splitEncoder null.
  if (!version.hasFusedEncoder() && ParakeetSplitEncoder::pieceURLs(folder)) {
    return loadLocalOnly(folder, version, configuration, token);
  }

  logger().info("Loading ASR models from: " + folder.string());
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  // The last component of the folder only serves to find its parent: for "/models/a" the root is
  // "/models", and the repository folder is looked up there.
  const fs::path root = folder.parent_path();
  const Repo repo = repositoryOf(version);

  std::shared_ptr<MLModel> preprocessor, encoder;
  // Each model is loaded in its own call because its compute units can differ from those of the
  // next one.
  for (const auto& modelSpec : createModelSpecs(config, version)) {
    checkCancellation(token);
    const auto models =
        DownloadUtils::loadModels(repo, {modelSpec.fileName}, root, modelSpec.computeUnits, std::nullopt, progressHandler, token);
    auto model = found(models, modelSpec.fileName);
    // A missing model is not an error yet. The checks after the loop decide, since a fused version
    // may rightly end with a null encoder.
    if (!model) continue;
    if (modelSpec.fileName == std::string(ParakeetModelFiles::preprocessorFile)) {
      preprocessor = model;
    } else {
      // Everything except the preprocessor lands here, so a further kind of file added to
      // createModelSpecs would overwrite the encoder.
      encoder = model;
    }
    logger().info("Loaded " + modelSpec.fileName + " with compute units: " + unitsName(modelSpec.computeUnits));
  }
  if (!preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (!version.hasFusedEncoder() && !encoder) {
    throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
  }

  checkCancellation(token);
  const std::string decoderFile{ParakeetModelFiles::decoderFile};
  const std::string jointFile{ParakeetModelFiles::jointFile};
  // Decoder and joint network share one call and take the units of the configuration as a whole,
  // unlike the models above with their units per file.
  const auto models = DownloadUtils::loadModels(repo, {decoderFile, jointFile}, root, config.computeUnits,
                                                std::nullopt, progressHandler, token);
  auto decoder = found(models, decoderFile);
  auto joint = found(models, jointFile);
  if (!decoder || !joint) throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
  checkCancellation(token);

  // Passing true reads the vocabulary from the repository folder beside the given one, the same
  // place the models came from.
  auto vocabulary = loadVocabulary(folder, version, true);
  AsrModels result(encoder, preprocessor, decoder, joint, config, std::move(vocabulary), version);
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return result;
}

// Returns the target it was given or the default one, not the repository folder. That suits load,
// which derives the repository folder from the target's parent again.
fs::path AsrModels::download(const std::optional<fs::path>& folder, bool force, AsrModelVersion version,
                             const DownloadUtils::ProgressHandler& progressHandler, std::stop_token token) {
  checkCancellation(token);
  const fs::path target = folder.value_or(defaultCacheDirectory(version));

  if (version.requiresLocalModels()) {
    // With force set, even an installed local-only set ends in the error below, as there is
    // nothing to fetch it from; its files are left untouched.
    if (!force && localModelsExist(target, version)) return target;
    const std::string archive = version.hostedModelArchiveURL().value_or("the Purlow hosted model pack");
    throw AsrModelsError::downloadFailed("Mini/Pico/Pro require installed local models. Download and extract " +
                                         archive +
                                         ", then use loadLocalOnly(from:version:) or CLI --model-dir "
                                         "<extracted-folder>. Existing files were preserved.");
  }

  logger().info("Downloading ASR models to: " + target.string());
  const fs::path root = target.parent_path();
  if (force) {
    // Only the repository folder the download fills is replaced; the caller's folder may hold
    // anything else.
    const fs::path repositoryFolder = root / version.folderName();
    std::error_code error;
    // The status is taken without following links, so a link whose target is gone still counts as
    // present. remove_all then deletes the link itself and not what it points to.
    if (fs::exists(fs::symlink_status(repositoryFolder, error))) {
      fs::remove_all(repositoryFolder, error);
      if (error) {
        constexpr long kFileWriteUnknown = 512;
        throw FileError(kFileWriteUnknown, repositoryFolder,
                        "\"" + repositoryFolder.filename().string() + "\" couldn't be removed: " + error.message() + ".");
      }
    }
  } else if (modelsExist(target, version)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }

  const Repo repo = repositoryOf(version);
  for (const auto& modelSpec : downloadSpecs(version)) {
    checkCancellation(token);
    // The returned models are dropped at once; the call is made for its effect of putting the
    // files in place. One file per call lets the loop stop between files when cancelled.
    DownloadUtils::loadModels(repo, {modelSpec.fileName}, root, modelSpec.computeUnits, std::nullopt, progressHandler, token);
  }
  checkCancellation(token);
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& folder,
                                     std::optional<MLModelConfiguration> configuration, AsrModelVersion version,
                                     const DownloadUtils::ProgressHandler& progressHandler, std::stop_token token) {
  // With force false, a set that is already complete passes straight through, so repeated calls go
  // on to load without fetching again.
  const fs::path target = download(folder, false, version, progressHandler, token);
  return load(target, std::move(configuration), version, progressHandler, token);
}

AsrModels AsrModels::loadFromCache(std::optional<MLModelConfiguration> configuration, AsrModelVersion version,
                                   const DownloadUtils::ProgressHandler& progressHandler, std::stop_token token) {
  return load(defaultCacheDirectory(version), std::move(configuration), version, progressHandler, token);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder,
                                          std::optional<MLModelConfiguration> configuration,
                                          const DownloadUtils::ProgressHandler& progressHandler,
                                          std::stop_token token) {
  // The version is fixed to v3, for the default folder as well as for the load, so a caller's
  // folder must lie beside a v3 repository folder.
  return load(folder.value_or(defaultCacheDirectory(AsrModelVersion::v3)), std::move(configuration),
              AsrModelVersion::v3, progressHandler, token);
}

AsrModels AsrModels::loadWithANEOptimization(const std::optional<fs::path>& folder, bool /*enableFP16*/,
                                             std::stop_token token) {
  const fs::path target = folder.value_or(defaultCacheDirectory(AsrModelVersion::v3));
  logger().info("Loading ASR models with ANE optimization from: " + target.string());
  return load(target, std::nullopt, AsrModelVersion::v3, {}, token);
}

bool AsrModels::modelsExist(const fs::path& folder) {
  return modelsExist(folder, inferredVersion(folder).value_or(AsrModelVersion::v3));
}

}  // namespace sonmark
