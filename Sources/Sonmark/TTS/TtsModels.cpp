/*
 * Downloads and loads the speech models, runs one dummy prediction on each, and returns them in a
 * map keyed by variant. Loading, and the deletion and second attempt after a failure, happen under
 * a lock shared by users of the same repository folder; the warm-up runs after that lock is
 * released. The dummy inputs take their sizes from the model's own description, with fixed
 * fallbacks. A model that cannot be loaded ends the download with an exception, while a failed
 * warm-up is only logged.
 */
#include "Sonmark/TTS/TtsModels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/SystemInfo.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TtsSourceNoise.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("TtsModels");
  return instance;
}

// The fallback covers a missing input, one without a shape constraint, a shape of fewer than two
// dimensions and a last dimension that is not positive: {1, 124} gives 124, {124} gives the
// fallback.
std::int64_t lastDimension(const MLModel& model, const std::string& input, std::int64_t fallback) {
  const MLFeatureDescription* feature = model.description().input(input);
  if (feature == nullptr || !feature->multiArrayConstraint) return fallback;
  const auto& shape = feature->multiArrayConstraint->shape;
  if (shape.size() > 1 && shape.back() > 0) return shape.back();
  return fallback;
}

std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, MLMultiArrayDataType type, double value) {
  auto array = MLMultiArray::make(std::move(shape), type);
  if (value != 0.0) array->resetData(value);
  return array;
}

// Runs one prediction with placeholder inputs and discards the result. A standard exception is
// logged and goes no further, so the model stays usable by the caller.
void warmUpModel(const MLModel& model, KokoroVariant variant) {
  try {
    const std::int64_t tokens = std::max<std::int64_t>(kokoroTokenLength(model), 1);
    const std::int64_t dimension = std::max<std::int64_t>(kokoroReferenceDimension(model), 1);
    // Used only when the model states no shape for "random_phases".
    std::vector<int64_t> phasesShape{1, 9};
    if (const auto* phases = model.description().input("random_phases"); phases && phases->multiArrayConstraint) {
      phasesShape = phases->multiArrayConstraint->shape;
    }
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{
        {"input_ids", filled({1, tokens}, MLMultiArrayDataType::int32, 0)},
        {"attention_mask", filled({1, tokens}, MLMultiArrayDataType::int32, 1)},
        {"ref_s", filled({1, dimension}, MLMultiArrayDataType::float32, 0)},
        {"random_phases", filled(phasesShape, MLMultiArrayDataType::float32, 0)}};
    // Supplied only to models that declare this input.
    if (model.description().input("source_noise") != nullptr) {
      // The variant's seconds times the 24000 samples per second of audioSampleRate: 5 × 24000 =
      // 120000 and 15 × 24000 = 360000. With 9 values per step, the shorter variant gets 1,080,000
      // noise values.
      const std::int64_t frames = variant == KokoroVariant::fiveSecond ? 120000 : 360000;
      std::vector<int64_t> shape{1, frames, 9};
      auto noise = MLMultiArray::make(shape, MLMultiArrayDataType::float16, contiguousStrides(shape), 64, false);
      fillSourceNoise(noise->float16Pointer(), noise->count());
      inputs.emplace("source_noise", std::move(noise));
    }
    model.prediction(MLDictionaryFeatureProvider(std::move(inputs)), TtsModels::optimizedPredictionOptions());
  } catch (const std::exception& error) {
    logger().warning("Warm-up prediction failed for variant " + variantLabel(variant) + ": " + error.what());
  }
}

}  // namespace

std::string variantLabel(KokoroVariant variant) { return variant == KokoroVariant::fiveSecond ? "5s" : "15s"; }

fs::path TtsModels::cacheDirectoryURL() {
  const fs::path folder = Folders::home() / ".cache" / "sonmark";
  // Anything already standing there, even a file, is left alone.
  if (!fs::exists(fs::symlink_status(folder))) fs::create_directories(folder);
  return folder;
}

// Mutexes are made on demand and never erased, so the returned reference stays valid. `mapMutex`
// guards the lookup only and is free again before the caller locks the result.
std::mutex& TtsModels::repositoryLock(const fs::path& folder) {
  static std::mutex mapMutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(mapMutex);
  // Normalizing is purely textual: "a/./b" and "a/b" share a lock, but a relative and an absolute
  // path to one folder, or a link and its target, do not.
  auto& lock = locks[folder.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

TtsModels TtsModels::download(const std::set<KokoroVariant>& variants, const std::string& /*from*/,
                              const std::optional<fs::path>& directory,
                              const DownloadUtils::ProgressHandler& progressHandler, std::stop_token token) {
  const fs::path base = directory ? *directory : getCacheDirectory();
  const fs::path modelsFolder = base / "Models";

  // Given variants go by bundle name as text, which puts the 15-second one first.
  std::vector<KokoroVariant> order;
  if (variants.empty()) {
    order = {KokoroVariant::fiveSecond, KokoroVariant::fifteenSecond};
  } else {
    order.assign(variants.begin(), variants.end());
    std::sort(order.begin(), order.end(),
              [](KokoroVariant a, KokoroVariant b) { return ModelNames::TTS::bundle(a) < ModelNames::TTS::bundle(b); });
  }
  std::vector<std::string> names;
  for (const KokoroVariant variant : order) names.push_back(ModelNames::TTS::bundle(variant));
  // Set only when exactly one variant is wanted; for two it stays empty.
  const std::optional<std::string> variantArgument =
      names.size() == 1 ? std::optional<std::string>(names.front()) : std::nullopt;

  SystemInfo::logOnce(DownloadUtils::logger());

  const Repo repo(Repo::kokoro);
  DownloadUtils::LoadedModels loaded;
  {
    // The key is the same folder that the retry deletes. The mutex is not recursive, so code
    // running on this thread inside `load` must not lock that folder again.
    std::lock_guard lock(repositoryLock(modelsFolder / repo.folderName()));
    const auto load = [&] {
      return DownloadUtils::loadModelsOnce(repo, names, modelsFolder, MLComputeUnits::all, variantArgument,
                                           progressHandler, token);
    };
    bool retry = false;
    try {
      loaded = load();
    } catch (const CancellationError&) {
      // Cancelling must not reach the handler below, which would lead to the cache being deleted.
      throw;
    } catch (const std::exception& error) {
      // A cancelled transfer may also surface as some other exception; the token tells it from a
      // real failure, and the cache is kept.
      if (token.stop_requested()) throw;
      logger().warning(std::string("First load failed: ") + error.what());
      // Acted on after the handlers, where no further catch stands, so a second failure goes
      // straight to the caller.
      retry = true;
    }
    if (retry) {
      logger().info("Deleting cache and re-downloading\u2026");
      std::error_code ignored;
      // The error code keeps a failed deletion from throwing; the second load is tried regardless.
      fs::remove_all(modelsFolder / repo.folderName(), ignored);
      loaded = load();
    }
  }

  ModelMap models;
  for (const KokoroVariant variant : order) {
    const std::string name = ModelNames::TTS::bundle(variant);
    const auto found = loaded.find(name);
    // A bundle that is absent or null stops here, so the map returned by download holds no null
    // model.
    if (found == loaded.end() || !found->second) throw TTSError::modelNotFound(name);
    models[variant] = found->second;
  }

  std::map<KokoroVariant, double> warmUpSeconds;
  for (const auto& [variant, model] : models) {
    const auto start = std::chrono::steady_clock::now();
    warmUpModel(*model, variant);
    warmUpSeconds[variant] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Warm-up follows the map's key order, whereas the log follows the load order; hence the times
  // are stored first.
  for (const KokoroVariant variant : order) {
    const auto found = warmUpSeconds.find(variant);
    if (found == warmUpSeconds.end()) continue;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", found->second);
    logger().info("Warm-up completed for " + variantLabel(variant) + " in " + seconds + "s");
  }
  return TtsModels(std::move(models));
}

// Returns null for a variant that was not loaded.
std::shared_ptr<MLModel> TtsModels::model(KokoroVariant variant) const {
  const auto found = kokoroModels_.find(variant);
  return found == kokoroModels_.end() ? nullptr : found->second;
}

std::set<KokoroVariant> TtsModels::availableVariants() const {
  std::set<KokoroVariant> variants;
  for (const auto& [variant, model] : kokoroModels_) variants.insert(variant);
  return variants;
}

std::int64_t kokoroTokenLength(const MLModel& model) { return lastDimension(model, "input_ids", 124); }

std::int64_t kokoroReferenceDimension(const MLModel& model) { return lastDimension(model, "ref_s", 256); }

// Links are neither followed nor counted, because symlink_status reports the link itself. An entry
// whose status or size cannot be read is skipped, and an error while advancing ends the walk with
// the bytes summed so far.
std::int64_t kokoroDirectorySize(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator walker(folder, error);
  if (error) return 0;
  std::int64_t total = 0;
  for (auto it = fs::begin(walker); it != fs::end(walker); it.increment(error)) {
    if (error) break;
    std::error_code itemError;
    const auto status = it->symlink_status(itemError);
    if (itemError || fs::is_directory(status) || !fs::is_regular_file(status)) continue;
    const auto size = it->file_size(itemError);
    if (!itemError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

}  // namespace sonmark
