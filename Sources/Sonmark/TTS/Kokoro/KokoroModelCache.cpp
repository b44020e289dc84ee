/*
 * Loads Kokoro models on demand and keeps them with the sizes read from them. A load takes three
 * steps: note under the lock what is missing, download with the lock released, then take the lock
 * again to copy models from `downloadedModels` to `kokoroModels` and fill in their token lengths.
 * The getters look in the state first, start a load on a miss and look once more. Nothing here
 * evicts a model, so a variant that became ready stays ready.
 */
#include "Sonmark/TTS/Kokoro/KokoroModelCache.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Sonmark/TTS/TTSError.h"

namespace sonmark {

KokoroModelCache::KokoroModelCache(std::optional<std::filesystem::path> directory)
    : logger_("com.sonmark.tts", "KokoroModelCache"), directory_(std::move(directory)) {}

// Prefers the 15-second variant, then the first loaded one in enum order; null when none is
// loaded. It takes the state as an argument because its callers are already inside the guard.
std::shared_ptr<MLModel> KokoroModelCache::referenceModel(const State& state) {
  const auto fifteen = state.kokoroModels.find(KokoroVariant::fifteenSecond);
  if (fifteen != state.kokoroModels.end()) return fifteen->second;
  return state.kokoroModels.empty() ? nullptr : state.kokoroModels.begin()->second;
}

void KokoroModelCache::loadModelsIfNeeded(const std::set<KokoroVariant>& variants) {
  const std::set<KokoroVariant> requested =
      variants.empty() ? std::set<KokoroVariant>{KokoroVariant::fiveSecond, KokoroVariant::fifteenSecond} : variants;

  std::set<KokoroVariant> toDownload;
  const bool anyMissing = state_.with([&](State& state) {
    bool missing = false;
    for (const KokoroVariant variant : requested) {
      if (state.kokoroModels.count(variant)) continue;
      missing = true;
      // A variant can be downloaded but not yet ready, for instance when an earlier call threw in
      // the last step; it then needs no second download.
      if (!state.downloadedModels.count(variant)) toDownload.insert(variant);
    }
    return missing;
  });
  if (!anyMissing) return;

  if (!toDownload.empty()) {
    const TtsModels downloaded = TtsModels::download(toDownload, {}, directory_);
    state_.with([&](State& state) {
      for (const auto& [variant, model] : downloaded.kokoroModels()) state.downloadedModels[variant] = model;
    });
  }

  state_.with([&](State& state) {
    for (const KokoroVariant variant : requested) {
      // Checked again because another thread may have made the variant ready during the download;
      // its model is then kept.
      if (state.kokoroModels.count(variant)) continue;
      const auto found = state.downloadedModels.find(variant);
      // Variants handled before this throw stay ready.
      if (found == state.downloadedModels.end()) throw TTSError::modelNotFound(ModelNames::TTS::bundle(variant));
      state.kokoroModels[variant] = found->second;
      state.tokenLengthCache[variant] = kokoroTokenLength(*found->second);
      logger_.info("Loaded Kokoro " + variantLabel(variant) + " model from cache");
    }
    // Once set, the dimension stays, even if it came from the 5-second model and the 15-second one
    // loads later.
    if (!state.referenceDimension) {
      if (const auto model = referenceModel(state)) state.referenceDimension = kokoroReferenceDimension(*model);
    }
    std::vector<std::string> labels;
    for (const auto& [variant, model] : state.kokoroModels) labels.push_back(variantLabel(variant));
    std::sort(labels.begin(), labels.end());
    std::string list;
    for (const auto& label : labels) list += (list.empty() ? "" : ", ") + label;
    logger_.info("Kokoro models ready: [" + list + "]");
  });
}

std::shared_ptr<MLModel> KokoroModelCache::model(KokoroVariant variant) {
  const auto lookup = [&] {
    return state_.with([&](State& state) -> std::shared_ptr<MLModel> {
      const auto found = state.kokoroModels.find(variant);
      return found == state.kokoroModels.end() ? nullptr : found->second;
    });
  };
  if (auto model = lookup()) return model;
  loadModelsIfNeeded({variant});
  if (auto model = lookup()) return model;
  throw TTSError::modelNotFound(ModelNames::TTS::bundle(variant));
}

std::int64_t KokoroModelCache::tokenLength(KokoroVariant variant) {
  const auto cached = state_.with([&](State& state) -> std::optional<std::int64_t> {
    const auto found = state.tokenLengthCache.find(variant);
    return found == state.tokenLengthCache.end() ? std::nullopt : std::optional(found->second);
  });
  if (cached) return *cached;
  // model() enters `state_` itself, so it is called between the two guarded sections and not
  // within one.
  const std::int64_t length = kokoroTokenLength(*model(variant));
  state_.with([&](State& state) { state.tokenLengthCache[variant] = length; });
  return length;
}

std::int64_t KokoroModelCache::referenceEmbeddingDimension() {
  const auto resolve = [&]() -> std::optional<std::int64_t> {
    return state_.with([&](State& state) -> std::optional<std::int64_t> {
      if (state.referenceDimension) return state.referenceDimension;
      const auto model = referenceModel(state);
      if (!model) return std::nullopt;
      state.referenceDimension = kokoroReferenceDimension(*model);
      return state.referenceDimension;
    });
  };
  if (auto dimension = resolve()) return *dimension;
  loadModelsIfNeeded({KokoroVariant::fifteenSecond});
  if (auto dimension = resolve()) return *dimension;
  throw TTSError::modelNotFound("Kokoro reference embedding model not available");
}

// Unlike a load, this overwrites variants that are already present; callers holding an earlier
// model keep it alive through their own pointer.
void KokoroModelCache::registerPreloadedModels(const TtsModels& models) {
  state_.with([&](State& state) {
    for (const auto& [variant, model] : models.kokoroModels()) {
      state.downloadedModels[variant] = model;
      state.kokoroModels[variant] = model;
      state.tokenLengthCache[variant] = kokoroTokenLength(*model);
    }
    if (!state.referenceDimension) {
      // The record's own 15-second model comes first, then whichever model the cache prefers.
      std::shared_ptr<MLModel> model = models.model(KokoroVariant::fifteenSecond);
      if (!model) model = referenceModel(state);
      if (model) state.referenceDimension = kokoroReferenceDimension(*model);
    }
  });
}

}  // namespace sonmark
