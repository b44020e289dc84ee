/*
 * Turns audio samples or an audio file into lower-case text with the window models of an installed
 * bundle. The mode picks a window length and overlap, the audio is cut into chunks, and each chunk
 * passes through the feature extractor, one model call and tokenSpans. The spans of all chunks are
 * then merged and decoded in one go. A bundle must be installed through initialize first,
 * otherwise transcribing throws. The transcribeDetailed overloads take the lock, and the private
 * helpers behind them rely on it being held.
 */
#include "Sonmark/ASR/Granite/GraniteAsrManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/SystemLogger.h"

namespace sonmark {

namespace {

const SystemLogger& logger() {
  static const SystemLogger instance("GraniteAsrManager");
  return instance;
}

constexpr double kSpeedModeThresholdSeconds = 300.0;
constexpr double kMinTailSeconds = 1.0;

// The pattern must take exactly one double. Text beyond 63 characters is cut off, never written
// past the buffer.
std::string formatted(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The name at `index` of a model's input or output list, or the default.
std::string nameAt(const std::vector<std::string>& names, std::size_t index, const char* fallback) {
  return index < names.size() ? names[index] : fallback;
}

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Modes

std::optional<GraniteAsrMode> GraniteAsrMode::fromRawValue(std::string_view rawValue) {
  if (rawValue == "balanced") return GraniteAsrMode(balanced);
  if (rawValue == "speed") return GraniteAsrMode(speed);
  if (rawValue == "long-speed") return GraniteAsrMode(longSpeed);
  return std::nullopt;
}

const char* GraniteAsrMode::rawValue() const {
  switch (value_) {
    case balanced: return "balanced";
    case speed: return "speed";
    case longSpeed: return "long-speed";
  }
  // Reached only by a value outside the enumerators; the switch covers all three.
  return "balanced";
}

std::pair<int64_t, double> GraniteAsrManager::windowAndOverlap(GraniteAsrMode mode, int64_t sampleCount,
                                                               const GraniteAsrManifest& manifest) {
  const std::pair<int64_t, double> balancedPair{manifest.defaultWindowSeconds, manifest.defaultOverlapSeconds};
  const std::pair<int64_t, double> speedPair{manifest.speedWindowSeconds, manifest.speedOverlapSeconds};
  switch (mode) {
    case GraniteAsrMode::balanced: return balancedPair;
    case GraniteAsrMode::longSpeed: return speedPair;
    case GraniteAsrMode::speed: {
      // The bound is inclusive. At a rate of 16000, 4,800,000 samples are exactly 300 s and keep
      // the default pair, while one sample more selects the speed pair.
      const double seconds = static_cast<double>(sampleCount) / static_cast<double>(manifest.sampleRate);
      return seconds <= kSpeedModeThresholdSeconds ? balancedPair : speedPair;
    }
  }
  return balancedPair;
}

// Loading

GraniteAsrManager::GraniteAsrManager() = default;
GraniteAsrManager::~GraniteAsrManager() = default;

void GraniteAsrManager::loadModels(MLComputeUnits computeUnits, bool loadSpeedModel,
                                   const DownloadUtils::ProgressHandler& progressHandler) {
  const auto folder = GraniteAsrModels::download(std::nullopt, false, progressHandler);
  initialize(GraniteAsrModels::load(folder, computeUnits, loadSpeedModel));
}

void GraniteAsrManager::loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits,
                                   bool loadSpeedModel) {
  initialize(GraniteAsrModels::load(folder, computeUnits, loadSpeedModel));
}

void GraniteAsrManager::initialize(GraniteAsrModels models) {
  // Built before the lock and before any member changes: it can fail without harming the installed
  // bundle, and running transcriptions are not held up. It also has to read the models before they
  // are moved from below.
  auto extractor = std::make_unique<GraniteFeatureExtractor>(models.modelDirectory, models.manifest);
  {
    std::lock_guard lock(mutex_);
    // These two copies must come before the move, which empties the source. A null speed model
    // also drops the one loaded for the previous bundle.
    loadedSpeedModel_ = models.speedModel;
    computeUnits_ = models.computeUnits;
    models_ = std::move(models);
    featureExtractor_ = std::move(extractor);
    // Backings are keyed by package name alone, so a new bundle reusing a name would otherwise get
    // arrays and output names of the old one.
    predictionBackings_.clear();
  }
  logger().info("Granite NAR ASR models loaded");
}

// Transcription

std::string GraniteAsrManager::transcribe(std::span<const float> audioSamples, GraniteAsrMode mode) {
  // Goes through the virtual overload, so a subclass that overrides transcribeDetailed for samples
  // changes this text as well.
  return transcribeDetailed(audioSamples, mode).text;
}

std::string GraniteAsrManager::transcribe(const std::filesystem::path& audioFile, GraniteAsrMode mode) {
  return transcribeDetailed(audioFile, mode).text;
}

GraniteTranscriptionResult GraniteAsrManager::transcribeDetailed(const std::filesystem::path& audioFile,
                                                                 GraniteAsrMode mode) {
  // Taken before the manifest is read, so the samples are converted to the rate of the same bundle
  // that transcribes them. The mutex is not recursive, hence the call to transcribeLocked below
  // and not to the public overload, which would lock again.
  std::lock_guard lock(mutex_);
  if (!models_) throw GraniteAsrError::invalidOutput("Granite models are not loaded");
  const AudioConverter converter(static_cast<double>(models_->manifest.sampleRate));
  const std::vector<float> samples = converter.resampleAudioFile(audioFile);
  return transcribeLocked(samples, mode);
}

GraniteTranscriptionResult GraniteAsrManager::transcribeDetailed(std::span<const float> audioSamples,
                                                                 GraniteAsrMode mode) {
  std::lock_guard lock(mutex_);
  return transcribeLocked(audioSamples, mode);
}

GraniteTranscriptionResult GraniteAsrManager::transcribeLocked(std::span<const float> audioSamples,
                                                               GraniteAsrMode mode) {
  if (!models_) throw GraniteAsrError::invalidOutput("Granite models are not loaded");
  if (!featureExtractor_) throw GraniteAsrError::invalidOutput("Granite feature extractor is not loaded");
  if (audioSamples.empty()) throw GraniteAsrError::invalidAudio("Audio is empty");
  const GraniteAsrManifest& manifest = models_->manifest;
  const auto sampleCount = static_cast<int64_t>(audioSamples.size());
  const auto [windowSeconds, overlapSeconds] = windowAndOverlap(mode, sampleCount, manifest);
  const Selection selection = selectedModel(windowSeconds);
  const auto chunks = GraniteChunking::makeChunks(sampleCount, manifest.sampleRate, selection.meta.seconds,
                                                  overlapSeconds, kMinTailSeconds);
  const double duration = static_cast<double>(sampleCount) / static_cast<double>(manifest.sampleRate);
  logger().info("Granite transcribe start [duration=" + formatted("%f", duration) + "]");
  logger().info("Granite chunking [window=" + std::to_string(selection.meta.seconds) +
                ", overlap=" + formatted("%f", overlapSeconds) + ", chunks=" + std::to_string(chunks.size()) + "]");

  // The clock starts after selectedModel, so loading the speed package on first use does not count
  // as transcription time.
  const double start = wallClockSeconds();
  std::vector<std::vector<GraniteTokenSpan>> decoded;
  decoded.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    const auto samples = audioSamples.subspan(static_cast<std::size_t>(chunk.startSample),
                                              static_cast<std::size_t>(chunk.endSample - chunk.startSample));
    const auto window = featureExtractor_->makeWindow(samples, selection.meta.frames);
    const auto [ids, validLength] = runGreedyModel(*selection.model, selection.meta, window);
    // The ids still point into the package's output array, which the next window overwrites. They
    // have to become spans before the loop goes on.
    decoded.push_back(tokenSpans(ids, validLength, chunk, manifest));
  }
  const auto merged = GraniteChunking::alignmentMergedSpans(chunks, decoded);
  std::vector<int64_t> decodeIDs;
  decodeIDs.reserve(merged.size());
  for (const auto& span : merged) decodeIDs.push_back(span.decodeID);
  std::string text = models_->tokenizer->decode(decodeIDs, /*lowercased=*/true);
  const double elapsed = wallClockSeconds() - start;

  GraniteTranscriptionResult result;
  result.text = std::move(text);
  result.durationSeconds = duration;
  result.elapsedSeconds = elapsed;
  // Below 1 is faster than real time: 2 s of work on 40 s of audio gives 0.05. The floor keeps the
  // divisor away from zero.
  result.realTimeFactor = elapsed / std::max(duration, 1e-6);
  result.windowSeconds = selection.meta.seconds;
  result.overlapSeconds = overlapSeconds;
  result.chunkCount = static_cast<int64_t>(chunks.size());
  result.overlaps = GraniteChunking::overlapDiagnostics(chunks, decoded);
  return result;
}

GraniteAsrManager::Selection GraniteAsrManager::selectedModel(int64_t windowSeconds) {
  const GraniteAsrManifest& manifest = models_->manifest;
  const std::string key = GraniteAsrManifest::windowKey(windowSeconds);
  const auto entry = manifest.windows.find(key);
  // Loading a bundle tolerates a manifest without an entry for the speed window, so that gap first
  // shows here, when a transcription asks for it.
  if (entry == manifest.windows.end()) throw GraniteAsrError::modelNotFound("window " + key);
  // Tested first, so a manifest whose two window lengths are equal uses the balanced model for
  // both and needs no second load.
  if (windowSeconds == manifest.defaultWindowSeconds) return {models_->balancedModel, entry->second};
  if (windowSeconds == manifest.speedWindowSeconds) {
    if (loadedSpeedModel_) return {loadedSpeedModel_, entry->second};
    if (models_->speedModel) return {models_->speedModel, entry->second};
    // Loaded on first need with the bundle's own folder and compute units, then kept until the
    // next initialize. The manager's lock is held meanwhile, so other transcriptions wait. If
    // loading throws, the member stays as it was and the next call tries again.
    loadedSpeedModel_ = GraniteAsrModels::loadPackage(entry->second.package, models_->modelDirectory, computeUnits_);
    return {loadedSpeedModel_, entry->second};
  }
  const std::string balancedKey = GraniteAsrManifest::windowKey(manifest.defaultWindowSeconds);
  const auto balanced = manifest.windows.find(balancedKey);
  if (balanced == manifest.windows.end()) throw GraniteAsrError::modelNotFound("window " + key);
  return {models_->balancedModel, balanced->second};
}

// Creates the output arrays of a package once and reuses them for later windows. References into a
// std::map survive further insertions, so the result stays valid until initialize clears the map.
GraniteAsrManager::PredictionBacking& GraniteAsrManager::predictionBacking(const GraniteWindowMeta& meta) {
  const auto existing = predictionBackings_.find(meta.package);
  if (existing != predictionBackings_.end()) return existing->second;
  PredictionBacking backing;
  backing.tokenOutputName = nameAt(meta.outputs, 0, "bpe_token_ids");
  backing.lengthOutputName = nameAt(meta.outputs, 1, "bpe_length");
  backing.options.outputBackings = {
      {backing.tokenOutputName, MLMultiArray::make({1, meta.bpeFrames}, MLMultiArrayDataType::int32)},
      {backing.lengthOutputName, MLMultiArray::make({1}, MLMultiArrayDataType::int32)}};
  return predictionBackings_.emplace(meta.package, std::move(backing)).first->second;
}

std::pair<std::span<const int32_t>, int64_t> GraniteAsrManager::runGreedyModel(const MLModel& model,
                                                                               const GraniteWindowMeta& meta,
                                                                               const GraniteFeatureWindow& window) {
  const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {nameAt(meta.inputs, 0, "input_features"), window.inputFeatures},
      {nameAt(meta.inputs, 1, "attention_mask"), window.attentionMask}});
  const PredictionBacking& backing = predictionBacking(meta);
  const auto output = model.prediction(input, backing.options);
  const auto tokens = output->multiArray(backing.tokenOutputName);
  if (!tokens) throw GraniteAsrError::invalidOutput("Missing " + backing.tokenOutputName);
  const auto length = output->multiArray(backing.lengthOutputName);
  if (!length) throw GraniteAsrError::invalidOutput("Missing " + backing.lengthOutputName);
  // An empty length array counts as zero tokens. The clamp bounds what the model reports: with 350
  // output positions, 400 becomes 350 and -3 becomes 0.
  const int64_t reported = length->count() > 0 ? length->int32At(0) : 0;
  const int64_t validLength = std::clamp<int64_t>(reported, 0, meta.bpeFrames);
  // Read in place: the backing keeps the ids until the next prediction with this package.
  return {std::span<const int32_t>(tokens->int32Pointer(), tokens->count()), validLength};
}

// Collapses repeated ids and drops blanks. Ids 5 5 0 5 7 with a valid length of 5 give three
// spans: 5 over frames 0 to 2, 5 over 3 to 4, and 7 over 4 to 5. The blank is what keeps the two
// 5s apart as separate tokens.
std::vector<GraniteTokenSpan> GraniteAsrManager::tokenSpans(std::span<const int32_t> ids, int64_t validLength,
                                                            const GraniteChunkWindow& window,
                                                            const GraniteAsrManifest& manifest) {
  std::vector<GraniteTokenSpan> spans;
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(ids.size()), validLength);
  if (n < 1) return spans;
  const double windowStart = window.startSeconds();
  // With a pooling window of 4 and 50 feature frames per second, frame 3 lies 12 / 50 = 0.24 s
  // after the window's start.
  const auto secondsAt = [&](int64_t frame) {
    return windowStart + static_cast<double>(frame * manifest.bpePoolingWindow) /
                             static_cast<double>(manifest.featureFramesPerSecond);
  };
  for (int64_t k = 0; k < n;) {
    // The run is the half-open range from k to l, so its end time is the start of the following
    // frame. Starting at k + 1 makes every pass advance.
    int64_t l = k + 1;
    while (l < n && ids[static_cast<std::size_t>(l)] == ids[static_cast<std::size_t>(k)]) ++l;
    const int64_t id = ids[static_cast<std::size_t>(k)];
    // Model id 0 is the blank, which puts the tokenizer's ids one lower: model id 5 is decoded as
    // 4.
    if (id != 0) spans.push_back({id, id - 1, secondsAt(k), secondsAt(l), window.index});
    k = l;
  }
  return spans;
}

}  // namespace sonmark
