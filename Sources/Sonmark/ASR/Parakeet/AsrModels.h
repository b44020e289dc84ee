#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/ASR/AsrModelsError.h"
#include "Sonmark/ASR/Parakeet/AsrModelVersion.h"
#include "Sonmark/ASR/Parakeet/ParakeetSplitEncoder.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// One loaded Parakeet model set. Copies share the model handles.
struct AsrModels {
  std::shared_ptr<MLModel> encoder;  // null for the fused set and for a split encoder
  std::shared_ptr<MLModel> preprocessor;
  std::shared_ptr<MLModel> decoder;
  std::shared_ptr<MLModel> joint;
  MLModelConfiguration configuration;
  std::map<int64_t, std::string> vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;
  std::shared_ptr<ParakeetSplitEncoder> splitEncoder;
  // Input names of the encoder stage, sorted; the shape of its "encoder" output (empty when
  // not declared). Derived at construction.
  std::vector<std::string> encoderInputFeatureNames;
  std::vector<int64_t> encoderOutputShape;

  AsrModels(std::shared_ptr<MLModel> encoder, std::shared_ptr<MLModel> preprocessor, std::shared_ptr<MLModel> decoder,
            std::shared_ptr<MLModel> joint, MLModelConfiguration configuration,
            std::map<int64_t, std::string> vocabulary, AsrModelVersion version,
            std::shared_ptr<ParakeetSplitEncoder> splitEncoder = nullptr);

  // True for every version with a separate encoder stage.
  bool usesSplitFrontend() const { return !version.hasFusedEncoder(); }

  // Runs the split encoder or the whole encoder. Throws loadingFailed("Separate encoder
  // unavailable") for a set without either, CancellationError, or the model's error.
  std::shared_ptr<MLFeatureProvider> predictEncoder(const MLFeatureProvider& input, const MLPredictionOptions& options,
                                                    std::stop_token token = {}) const;

  // A provider with the same names whose multi-arrays are independent aligned copies (by the
  // strided extent, strides kept); other values are kept as they are.
  static std::shared_ptr<MLDictionaryFeatureProvider> snapshotFeatureProvider(const MLFeatureProvider& provider);

  static std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& url);

  // The bundles a folder must hold; initially the four bundles of a separate-encoder set.
  static std::set<std::string> requiredModelNames();
  static void setRequiredModelNames(std::set<std::string> names);

  // MARK: Local loading

  // Loads an installed folder without any download. Throws AsrModelsError, the runtime's load
  // errors and CancellationError.
  static AsrModels loadLocalOnly(const std::filesystem::path& folder, AsrModelVersion version,
                                 std::optional<MLModelConfiguration> configuration = std::nullopt,
                                 std::stop_token token = {});
  // The folder itself holds a complete set and the vocabulary.
  static bool localModelsExist(const std::filesystem::path& folder, AsrModelVersion version);
  // The version's repository folder beside `folder` holds a complete set and the vocabulary.
  static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version);
  // Complete set whose every model opens on the CPU; the default folder when none is given.
  static bool isModelValid(AsrModelVersion version, std::optional<std::filesystem::path> folder = std::nullopt,
                           std::stop_token token = {});

  // MARK: Download and cached loading

  // Local-only versions and split-encoder folders load with loadLocalOnly; every other set is
  // loaded from the version's repository folder beside `folder` (fetched when incomplete) in
  // three groups (preprocessor; encoder; decoder with joint network), each with one retry.
  static AsrModels load(const std::filesystem::path& folder, std::optional<MLModelConfiguration> configuration,
                        AsrModelVersion version, const DownloadUtils::ProgressHandler& progressHandler = {},
                        std::stop_token token = {});
  // Makes sure the version's repository is present beside the target (the default cache
  // folder when none is given); `force` fetches the repository folder afresh. Local-only
  // versions are never fetched: they throw downloadFailed unless already installed.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, bool force,
                                        AsrModelVersion version,
                                        const DownloadUtils::ProgressHandler& progressHandler = {},
                                        std::stop_token token = {});
  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& folder,
                                   std::optional<MLModelConfiguration> configuration, AsrModelVersion version,
                                   const DownloadUtils::ProgressHandler& progressHandler = {},
                                   std::stop_token token = {});
  static AsrModels loadFromCache(std::optional<MLModelConfiguration> configuration, AsrModelVersion version,
                                 const DownloadUtils::ProgressHandler& progressHandler = {},
                                 std::stop_token token = {});
  static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& folder,
                                        std::optional<MLModelConfiguration> configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler = {},
                                        std::stop_token token = {});
  static AsrModels loadWithANEOptimization(const std::optional<std::filesystem::path>& folder, bool enableFP16,
                                           std::stop_token token = {});
  // modelsExist(folder, version) with the version the folder's path names, else v3.
  static bool modelsExist(const std::filesystem::path& folder);

  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
  static std::filesystem::path defaultCacheDirectory();
  static MLModelConfiguration defaultConfiguration();
  static MLModelConfiguration optimizedConfiguration(ANEOptimizer::ModelType modelType, bool enableFP16);
  static MLPredictionOptions optimizedPredictionOptions();

  // Reads "parakeet_vocab.json" from the folder, or with `resolvingRepositoryDirectory` from
  // the version's repository folder beside it.
  static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder, AsrModelVersion version,
                                                       bool resolvingRepositoryDirectory);

 private:
  struct ModelSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
  };
  static std::vector<ModelSpec> createModelSpecs(const MLModelConfiguration& configuration, AsrModelVersion version);
  static std::shared_ptr<MLMultiArray> snapshotMultiArray(const MLMultiArray& array);
};

// The file-system path of a location; nothing when it names another scheme (such as https://).
// "file://" locations become their path.
std::optional<std::filesystem::path> fileSystemPath(const std::filesystem::path& location);

}  // namespace sonmark
