#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

using KokoroVariant = ModelNames::TTS::Variant;

// "5s" or "15s", as log texts name a variant.
std::string variantLabel(KokoroVariant variant);

// The speech-synthesis cache (".cache/sonmark" in the home folder, the Kokoro folder
// "Models/kokoro" under it) and the Kokoro variants loaded from it.
class TtsModels {
 public:
  using ModelMap = std::map<KokoroVariant, std::shared_ptr<MLModel>>;

  // The cache root, created with its missing parents unless something already stands there;
  // throws the file system's error when it cannot be made.
  static std::filesystem::path cacheDirectoryURL();
  static std::filesystem::path getCacheDirectory() { return cacheDirectoryURL(); }
  // The cache root followed by "Models/kokoro" (not created).
  static std::filesystem::path kokoroDirectory() { return getCacheDirectory() / "Models" / "kokoro"; }

  // Loads the variants (both when none are named) from `directory` (default: the cache root)
  // + "Models/kokoro", downloading the repository when a required file is missing; a failed
  // first load deletes that folder and runs once more. Every loaded variant is warmed up.
  // `from` is not consulted: the files always come from the Kokoro repository.
  static TtsModels download(const std::set<KokoroVariant>& variants = {}, const std::string& from = {},
                            const std::optional<std::filesystem::path>& directory = std::nullopt,
                            const DownloadUtils::ProgressHandler& progressHandler = {},
                            std::stop_token token = {});

  // One lock per repository folder for the process: downloads, deletions and loads of one
  // folder run one at a time, so no load deletes files another is still writing.
  static std::mutex& repositoryLock(const std::filesystem::path& folder);

  TtsModels() = default;
  explicit TtsModels(ModelMap models) : kokoroModels_(std::move(models)) {}

  const ModelMap& kokoroModels() const { return kokoroModels_; }
  std::shared_ptr<MLModel> model(KokoroVariant variant) const;
  std::set<KokoroVariant> availableVariants() const;
  static MLPredictionOptions optimizedPredictionOptions() { return MLPredictionOptions{}; }

 private:
  ModelMap kokoroModels_;
};

// The token length T of a Kokoro model (last dimension of "input_ids"), else 124.
std::int64_t kokoroTokenLength(const MLModel& model);
// The style-vector length D (last dimension of "ref_s"), else 256.
std::int64_t kokoroReferenceDimension(const MLModel& model);
// Total bytes of the regular files under a folder; 0 when it cannot be walked.
std::int64_t kokoroDirectorySize(const std::filesystem::path& folder);

}  // namespace sonmark
