/*
 * Loads the models, configuration and tokenizer of one folder and swaps them in together. Both
 * loadModels overloads take operationMutex_ and end in loadModelsLocked, the one without arguments
 * after fetching the folder if its encoder is absent. There the optional metadata.json is read
 * first, because its model layout decides which encoder files are needed. Models are loaded
 * through loadCoreMLModel, which prefers compiled ones and compiles a lone package into a cache
 * shared by the process.
 */
#include <initializer_list>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

bool itemExists(const fs::path& path) {
  // With the error_code overload, a path that cannot be queried counts as absent instead of
  // throwing.
  std::error_code error;
  return fs::exists(path, error);
}

// The first candidate that exists in the folder, whatever kind of item it is.
std::optional<fs::path> resolveOptionalModelURL(const fs::path& folder, std::initializer_list<const char*> candidates) {
  // The order decides: callers name the .mlmodelc first, so a compiled model wins over a package
  // beside it.
  for (const char* name : candidates) {
    if (itemExists(folder / name)) return folder / name;
  }
  return std::nullopt;
}

fs::path resolveModelURL(const fs::path& folder, std::initializer_list<const char*> candidates) {
  if (auto found = resolveOptionalModelURL(folder, candidates)) return *found;
  std::string names;
  // Gives, for example, "Missing model file: encoder.mlmodelc or encoder.mlpackage".
  for (const char* name : candidates) names += (names.empty() ? "" : " or ") + std::string(name);
  throw ASRError::processingFailed("Missing model file: " + names);
}

const CompiledModelCache& compiledModelCache() {
  // Built on first use; the language guarantees that concurrent first calls still create a single
  // cache.
  static const CompiledModelCache cache = [] {
    CompiledModelCache::Options options;
    options.family = "CompiledNemotronModels";
    return CompiledModelCache(std::move(options));
  }();
  return cache;
}

}  // namespace

std::shared_ptr<MLModel> NemotronStreamingAsrManager::loadCoreMLModel(const fs::path& path,
                                                                      const MLModelConfiguration& configuration) const {
  if (path.extension() == ".mlpackage") {
    // A compiled sibling wins; a package alone is compiled once into the shared cache, never
    // handed to the loader (which would compile it again on every load).
    const fs::path sibling = fs::path(path).replace_extension(".mlmodelc");
    if (itemExists(sibling)) return MLModel::load(sibling, configuration);
    // The compute units go into choosing the artifact's name as well as into the load, so both
    // must come from the same configuration.
    return compiledModelCache().loadCompiledModel(
        path, compiledArtifactsDirectory(path) / CompiledModelCache::compiledModelName(path, configuration.computeUnits),
        configuration);
  }
  return MLModel::load(path, configuration);
}

fs::path NemotronStreamingAsrManager::compiledArtifactsDirectory(const fs::path& package) {
  // The stem names the artifacts: encoder_step.mlpackage is passed on as "encoder_step".
  return compiledModelCache().artifactsDirectory(package, package.stem().string());
}

fs::path NemotronStreamingAsrManager::compiledModelURL(const fs::path& package, MLComputeUnits units) {
  return compiledModelCache().compiledModelURL(package, compiledArtifactsDirectory(package), units);
}

void NemotronStreamingAsrManager::loadModels(const fs::path& modelDir) {
  std::lock_guard operation(operationMutex_);
  loadModelsLocked(modelDir);
}

void NemotronStreamingAsrManager::loadModelsLocked(const fs::path& modelDir) {
  logger_.info("Loading Nemotron CoreML models from " + modelDir.string() + "...");

  // Everything is loaded into locals first and taken over only when all of it succeeded.
  NemotronStreamingConfig config = config_;
  // A copy, since the compute units may change below while the member has to keep its value if a
  // later step throws.
  MLModelConfiguration modelConfiguration = *mlConfiguration_;
  const fs::path metadata = modelDir / "metadata.json";
  const bool hasMetadata = itemExists(metadata);
  // Without metadata.json the configuration already in place stays in force, its layout included.
  if (hasMetadata) {
    config = NemotronStreamingConfig::fromFile(metadata);
    logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                 std::to_string(config.chunkMelFrames) + " mel frames");
    // Only the cpuAndNeuralEngine setting is rerouted; other choices are kept. The loads below
    // share modelConfiguration, so the change reaches the preprocessor, decoder and joint models
    // too.
    if (config.modelLayout == NemotronModelLayout::offlineEncoder &&
        modelConfiguration.computeUnits == MLComputeUnits::cpuAndNeuralEngine) {
      modelConfiguration.computeUnits = MLComputeUnits::cpuAndGPU;
      logger_.info("Nemotron offline layout -> routing encoder to cpuAndGPU (ANE-hostile graph)");
    }
  }

  Models loaded;
  loaded.preprocessor = loadCoreMLModel(resolveModelURL(modelDir, {"preprocessor.mlmodelc", "preprocessor.mlpackage"}),
                                        modelConfiguration);
  switch (config.modelLayout) {
    case NemotronModelLayout::legacy:
      loaded.encoder =
          loadCoreMLModel(modelDir / std::string(ModelNames::NemotronStreaming::encoderInt8File), modelConfiguration);
      break;
    case NemotronModelLayout::splitEncoder: {
      // Both paths are resolved before either model is loaded, so a missing step encoder is
      // reported before time is spent loading the first one.
      const auto init = resolveModelURL(modelDir, {"encoder_init.mlmodelc", "encoder_init.mlpackage"});
      const auto step = resolveModelURL(modelDir, {"encoder_step.mlmodelc", "encoder_step.mlpackage"});
      loaded.encoderInit = loadCoreMLModel(init, modelConfiguration);
      loaded.encoderStep = loadCoreMLModel(step, modelConfiguration);
      // The general encoder slot must be filled in this layout too, because makeStates below is
      // given loaded.encoder.
      loaded.encoder = loaded.encoderInit;
      break;
    }
    case NemotronModelLayout::singleEncoder:
    case NemotronModelLayout::offlineEncoder:
      loaded.encoder =
          loadCoreMLModel(resolveModelURL(modelDir, {"encoder.mlmodelc", "encoder.mlpackage"}), modelConfiguration);
      break;
  }
  loaded.decoder =
      loadCoreMLModel(resolveModelURL(modelDir, {"decoder.mlmodelc", "decoder.mlpackage"}), modelConfiguration);
  // Each joint is optional by itself; the check further down requires at least one of them.
  if (const auto joint = resolveOptionalModelURL(modelDir, {"joint.mlmodelc", "joint.mlpackage"})) {
    loaded.joint = loadCoreMLModel(*joint, modelConfiguration);
  }
  if (const auto decision = resolveOptionalModelURL(modelDir, {"joint_decision.mlmodelc", "joint_decision.mlpackage"})) {
    loaded.jointDecision = loadCoreMLModel(*decision, modelConfiguration);
  }
  // Only this folder's models count: a joint from an earlier load does not stand in.
  if (loaded.joint == nullptr && loaded.jointDecision == nullptr) {
    throw ASRError::processingFailed("Missing model file: joint or joint_decision");
  }
  auto tokenizer = Tokenizer::fromModelDirectory(modelDir);
  // Built from the new configuration and encoder, not from the members, which still describe the
  // previous load.
  StreamingState states = makeStates(config, loaded.encoder.get());

  // Models and streaming state change together, so that state made for the previous encoder is not
  // fed to the new one.
  models_ = std::move(loaded);
  state_ = std::move(states);
  // A folder without metadata names no target language, so the active language and the cached
  // prompt vector are left alone.
  if (hasMetadata) {
    activeTargetLanguage_ = config.targetLang;
    promptVectorCache_.reset();
  }
  *mlConfiguration_ = modelConfiguration;
  {
    // operationMutex_ is already held; this second lock lets a reader holding only stateMutex_ see
    // a configuration and tokenizer from the same load.
    std::lock_guard lock(stateMutex_);
    config_ = config;
    tokenizer_ = std::move(tokenizer);
  }
  // Counts a mel frame as 10 ms, so 112 frames are logged as 1120ms.
  logger_.info("Nemotron models loaded successfully (" + std::to_string(config.chunkMs) + "ms shift, " +
               std::to_string(config.chunkMelFrames * 10) + "ms window).");
}

void NemotronStreamingAsrManager::loadModels() {
  // An unset chunk size compares unequal to ms560, so it selects the 1120 repository, as does any
  // other size.
  const Repo repo = requestedChunkSize_ == std::optional<NemotronChunkSize>(NemotronChunkSize::ms560)
                        ? Repo::nemotronStreaming560
                        : Repo::nemotronStreaming1120;
  const fs::path root = Folders::applicationSupport() / "Sonmark" / "Models";
  const fs::path folder = root / repo.folderName();
  // Locked before the check, so a second caller waits and then finds the files the first one
  // downloaded. The call below must be the Locked variant, as loadModels(folder) would take this
  // mutex again.
  std::lock_guard operation(operationMutex_);
  if (!itemExists(folder / std::string(ModelNames::NemotronStreaming::encoderInt8File))) {
    // Takes root, not folder: the load relies on the files arriving in root / repo.folderName().
    DownloadUtils::downloadRepo(repo, root);
  }
  loadModelsLocked(folder);
}

}  // namespace sonmark
