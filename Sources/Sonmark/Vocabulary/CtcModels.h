#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The Parakeet CTC model pairs that vocabulary boosting scores terms with.
enum class CtcModelVariant { ctc110m, ctc06b };

namespace CtcModelVariants {
const std::vector<CtcModelVariant>& allCases();
std::string_view rawValue(CtcModelVariant variant);
std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);
std::string_view displayName(CtcModelVariant variant);
Repo repo(CtcModelVariant variant);
}  // namespace CtcModelVariants

// A loaded CTC model pair: the mel-spectrogram front end, the audio encoder with its CTC head,
// and the token vocabulary.
struct CtcModels {
  std::shared_ptr<MLModel> melSpectrogram;
  std::shared_ptr<MLModel> encoder;
  std::shared_ptr<MLModelConfiguration> configuration;
  std::map<std::int64_t, std::string> vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  // Application Support / "Sonmark" / "Models" / the repository's folder name.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
  // Low-precision GPU accumulation allowed, CPU and Neural Engine.
  static std::shared_ptr<MLModelConfiguration> defaultConfiguration();
  // Both bundles and "vocab.json" are present (no loading).
  static bool modelsExist(const std::filesystem::path& folder);

  // Fills `target` (the default folder when absent) through the downloader, which keeps the
  // repository in target's parent under the repository's folder name. With `force`, that
  // repository folder is removed first. Returns the target.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& target,
                                        CtcModelVariant variant, bool force = false);
  // Loads through the downloader (downloading what is missing into the folder's parent) and
  // reads the vocabulary from `folder`.
  static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& target,
                                   CtcModelVariant variant);
  // Loads exactly `folder` with the model runtime alone; never downloads. A bundle that fails
  // to load is compiled and loaded once more.
  static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);

 private:
  static std::map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace sonmark
