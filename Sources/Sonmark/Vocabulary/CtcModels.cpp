/*
 * Finds, fetches and loads the pair of Parakeet CTC models together with their token vocabulary. A
 * variant picks the repository, whose folder name fixes the default place on disk. There are two
 * routes to a CtcModels: download followed by load, which both go through DownloadUtils, or
 * loadDirect, which opens the bundles of a given folder itself. Both routes end in loadVocabulary,
 * so a vocabulary that is missing or is not JSON fails the whole load.
 */
#include "Sonmark/Vocabulary/CtcModels.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "Sonmark/ASR/AsrModelsError.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("CtcModels");
  return instance;
}

// Base-10 with an optional sign, digits only, inside the 64-bit range.
std::optional<std::int64_t> parseTokenId(std::string_view key) {
  // std::from_chars takes a leading '-' but no leading '+', so the plus is removed by hand: "+12"
  // is read as 12.
  const bool plus = !key.empty() && key.front() == '+';
  if (plus) key.remove_prefix(1);
  // The first character must be a digit or, when no plus was removed, a minus. Without the !plus
  // test, "+-5" would reach from_chars as "-5" and be accepted.
  if (key.empty() || !((key.front() == '-' && !plus) || (key.front() >= '0' && key.front() <= '9'))) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  // Both checks are needed: error reports a number outside the 64-bit range or a lone "-", and end
  // shows whether the whole key was used. For "12a" the parse succeeds with 12 but stops before
  // the 'a', so the key is refused.
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Compiles the bundle only when loading it as it stands throws. A failure in compileModel or in
// the second load goes on to the caller.
std::shared_ptr<MLModel> loadWithCompileFallback(const fs::path& bundle, const MLModelConfiguration& configuration,
                                                 const std::string& name) {
  std::shared_ptr<MLModel> model;
  try {
    model = MLModel::load(bundle, configuration);
  } catch (const std::exception&) {
    logger().info("Direct load failed, attempting compilation...");
    const fs::path compiled = compileModel(bundle);
    // The compiled copy lives in a temporary folder of its own; the loaded model no longer
    // needs it.
    struct RemoveFolder {
      fs::path folder;
      ~RemoveFolder() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing, which inside a destructor
        // would end the program.
        fs::remove_all(folder, ignored);
      }
    } cleanup{compiled.parent_path()};
    // cleanup is destroyed once this load has finished or thrown, so the compiled copy exists
    // while the load runs and is removed either way.
    return MLModel::load(compiled, configuration);
  }
  logger().info("Loaded " + name + " directly from: " + bundle.string());
  return model;
}

}  // namespace

// Variants

const std::vector<CtcModelVariant>& CtcModelVariants::allCases() {
  // A new variant must be added here and in the two-way choices below, where whatever is not
  // ctc110m is treated as ctc06b.
  static const std::vector<CtcModelVariant> cases = {CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
  return cases;
}

std::string_view CtcModelVariants::rawValue(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

// Compares with the names rawValue gives, so the two stay inverse to each other. The match is
// exact: "CTC110M" gives none.
std::optional<CtcModelVariant> CtcModelVariants::fromRawValue(std::string_view rawValue) {
  for (const auto variant : allCases()) {
    if (CtcModelVariants::rawValue(variant) == rawValue) return variant;
  }
  return std::nullopt;
}

std::string_view CtcModelVariants::displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariants::repo(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

// Model folder

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return Folders::applicationSupport() / "Sonmark" / "Models" / CtcModelVariants::repo(variant).folderName();
}

std::shared_ptr<MLModelConfiguration> CtcModels::defaultConfiguration() {
  auto configuration = std::make_shared<MLModelConfiguration>();
  configuration->allowLowPrecisionAccumulationOnGPU = true;
  configuration->computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

bool CtcModels::modelsExist(const fs::path& folder) {
  // With an error_code, exists returns false instead of throwing, so a folder that can't be read
  // counts as not having the models.
  std::error_code error;
  for (const auto& name : ModelNames::CTC::requiredModels()) {
    if (!fs::exists(folder / name, error)) return false;
  }
  return fs::exists(folder / std::string(ModelNames::CTC::vocabularyPath), error);
}

// Download and loading

fs::path CtcModels::download(const std::optional<fs::path>& target, CtcModelVariant variant, bool force) {
  const fs::path folder = target.value_or(defaultCacheDirectory(variant));
  const Repo repo = CtcModelVariants::repo(variant);
  logger().info("Preparing CTC models (" + std::string(CtcModelVariants::displayName(variant)) + ") at: " +
                folder.string());
  // The downloader is given the parent because it adds the repository's folder name itself. The
  // default folder ends in that name, so there the two lead to the same place.
  const fs::path parent = folder.parent_path();
  if (force) {
    // The downloader fills parent/<repository folder>; a target named otherwise is the
    // caller's own folder and is left alone.
    const fs::path repositoryFolder = parent / repo.folderName();
    if (fs::exists(repositoryFolder)) fs::remove_all(repositoryFolder);
  } else if (modelsExist(folder)) {
    logger().info("CTC models already present at: " + folder.string());
    return folder;
  }
  // The returned models are dropped: these calls serve to bring the files to disk, and load asks
  // for the models again.
  for (const auto name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
    DownloadUtils::loadModels(repo, {std::string(name)}, parent, MLComputeUnits::cpuAndNeuralEngine);
  }
  logger().info("Successfully downloaded CTC models (" + std::string(CtcModelVariants::displayName(variant)) + ")");
  return folder;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
  const std::string displayName(CtcModelVariants::displayName(variant));
  logger().info("Loading CTC models (" + displayName + ") from: " + folder.string());
  auto configuration = defaultConfiguration();
  const std::string melName(ModelNames::CTC::melSpectrogramPath);
  const std::string encoderName(ModelNames::CTC::audioEncoderPath);
  auto models = DownloadUtils::loadModels(CtcModelVariants::repo(variant), {melName, encoderName},
                                          folder.parent_path(), configuration->computeUnits);
  if (!models.count(melName) || !models.count(encoderName)) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  // The values follow the field order of the struct. Both models have the same type, so swapping
  // them would still compile.
  CtcModels loaded{models.at(melName), models.at(encoderName), configuration, loadVocabulary(folder), variant};
  logger().info("Successfully loaded CTC models (" + displayName + ") and vocabulary");
  return loaded;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& target, CtcModelVariant variant) {
  return load(download(target, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
  logger().info("Loading CTC models directly from: " + folder.string());
  auto configuration = defaultConfiguration();
  auto loadBundle = [&](std::string_view name, std::string_view file) {
    const fs::path bundle = folder / std::string(file);
    // Checked before loading, so that a missing bundle is reported as modelNotFound and does not
    // start the compile fallback.
    if (!fs::exists(bundle)) throw AsrModelsError::modelNotFound(std::string(name), bundle);
    return loadWithCompileFallback(bundle, *configuration, std::string(name));
  };
  auto melSpectrogram = loadBundle(ModelNames::CTC::melSpectrogram, ModelNames::CTC::melSpectrogramPath);
  auto encoder = loadBundle(ModelNames::CTC::audioEncoder, ModelNames::CTC::audioEncoderPath);
  logger().info("CTC models loaded with computeUnits: " + std::string(computeUnitsName(configuration->computeUnits)));
  auto vocabulary = loadVocabulary(folder);
  // The size is read here because the next statement moves the vocabulary away.
  logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
  return CtcModels{std::move(melSpectrogram), std::move(encoder), configuration, std::move(vocabulary), variant};
}

std::map<std::int64_t, std::string> CtcModels::loadVocabulary(const fs::path& folder) {
  const fs::path file = folder / std::string(ModelNames::CTC::vocabularyPath);
  if (!fs::exists(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
  std::string text;
  try {
    text = readModelFile(file);
  } catch (const ModelFileError& error) {
    throw AsrModelsError::loadingFailed(error.what());
  }
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) throw AsrModelsError::loadingFailed("vocab.json is not valid JSON: " + file.string());
  std::map<std::int64_t, std::string> vocabulary;
  // Anything but an object of strings is an empty vocabulary.
  const bool allStrings =
      json.is_object() && std::all_of(json.begin(), json.end(), [](const auto& value) { return value.is_string(); });
  // One value that is not a string empties the whole vocabulary, not just its own entry: {"0":
  // "a", "1": 2} gives no tokens.
  if (allStrings) {
    for (const auto& [key, value] : json.items()) {
      // Keys that are not integers are skipped. Different spellings of one id collide and the
      // later one wins; items come in key order, so of "07" and "7" the text under "7" stays.
      if (const auto id = parseTokenId(key)) vocabulary.insert_or_assign(*id, value.template get<std::string>());
    }
  }
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
  return vocabulary;
}

}  // namespace sonmark
