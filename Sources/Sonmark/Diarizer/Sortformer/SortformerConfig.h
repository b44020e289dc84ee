#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The error of the Sortformer diarizer, its models, state and configuration. what() is the
// case's description: a fixed prefix and the detail, or a fixed sentence.
class SortformerError : public Error {
 public:
  enum class Case {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
  };

  static SortformerError modelLoadFailed(std::string detail) { return {Case::modelLoadFailed, std::move(detail)}; }
  static SortformerError preprocessorFailed(std::string detail) { return {Case::preprocessorFailed, std::move(detail)}; }
  static SortformerError inferenceFailed(std::string detail) { return {Case::inferenceFailed, std::move(detail)}; }
  static SortformerError invalidState(std::string detail) { return {Case::invalidState, std::move(detail)}; }
  static SortformerError configurationError(std::string detail) {
    return {Case::configurationError, std::move(detail)};
  }
  static SortformerError insufficientChunkLength(std::string detail) {
    return {Case::insufficientChunkLength, std::move(detail)};
  }
  static SortformerError insufficientPredsLength(std::string detail) {
    return {Case::insufficientPredsLength, std::move(detail)};
  }
  static SortformerError notInitialized() { return {Case::notInitialized, {}}; }
  static SortformerError invalidAudioData() { return {Case::invalidAudioData, {}}; }

  Case errorCase() const { return case_; }
  // Empty for the two cases without one.
  const std::string& detail() const { return detail_; }
  std::string errorDescription() const { return what(); }

 private:
  SortformerError(Case errorCase, std::string detail);

  Case case_;
  std::string detail_;
};

// The log-mel front end a Sortformer model was trained with.
struct SortformerMelFrontendContract {
  // Raw values are the case names; parsing any other text gives nothing.
  enum class Family { streamingSortformer, nemotron3Diarization };
  enum class Padding { centeredConstant };
  enum class Window { symmetricHann };
  enum class MelScale { slaneyNormalized };
  enum class LogGuard { additive };
  enum class Normalization { none };

  Family family = Family::streamingSortformer;
  std::int64_t sampleRate = 16000;
  std::int64_t featureCount = 128;
  std::int64_t fftLength = 512;
  std::int64_t windowLength = 400;
  std::int64_t hopLength = 160;
  float preemphasis = 0.97f;
  float dither = 0.0f;
  Padding padding = Padding::centeredConstant;
  Window window = Window::symmetricHann;
  MelScale melScale = MelScale::slaneyNormalized;
  float magnitudePower = 2.0f;
  LogGuard logGuard = LogGuard::additive;
  float logGuardValue = 5.9604645e-08f;  // 2^-24
  Normalization normalization = Normalization::none;
  std::int64_t padTo = 0;
  float padValue = 0.0f;

  static SortformerMelFrontendContract streamingSortformer();
  static SortformerMelFrontendContract nemotron3Diarization();

  // Whole hops of the samples; 0 for none.
  std::int64_t validFrameCount(std::int64_t sampleCount) const;
  // Whole hops plus the partial last frame; 0 for none.
  std::int64_t storageFrameCount(std::int64_t sampleCount) const;

  static std::string_view rawValue(Family family);
  static std::optional<Family> familyFromRawValue(std::string_view text);

  // Floats compare numerically, so a NaN field is never equal.
  bool operator==(const SortformerMelFrontendContract&) const = default;
};

// Configuration of the Sortformer streaming diarizer: chunk geometry, FIFO and speaker cache,
// and the thresholds of the cache compression. Counts are encoder frames unless said otherwise.
// Nothing re-normalises after a field is changed; validateGeometry() is the check components run.
struct SortformerConfig {
  // The published variant the configuration belongs to; absent for custom and Nemotron ones.
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  SortformerMelFrontendContract melFrontend;
  std::int64_t numSpeakers = 4;
  std::int64_t preEncoderDims = 512;
  std::int64_t subsamplingFactor = 8;
  std::int64_t chunkLen = 6;
  std::int64_t chunkLeftContext = 1;
  std::int64_t chunkRightContext = 7;
  std::int64_t fifoLen = 40;
  std::int64_t spkcacheLen = 188;
  std::int64_t spkcacheUpdatePeriod = 31;
  std::int64_t spkcacheSilFramesPerSpk = 3;
  // preEncoderDims values; when present the streaming state uses it and never learns its own.
  std::optional<std::vector<float>> learnedSilenceEmbedding;
  // Whole-recording diarization writes a progress line to standard output.
  bool debugMode = false;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  std::int64_t maxIndex = 99999;

  // The eight-speaker Nemotron diarization model.
  struct NemotronGeometry {
    static constexpr std::int64_t numSpeakers = 8;
    static constexpr std::int64_t chunkLen = 340;
    static constexpr std::int64_t chunkLeftContext = 0;
    static constexpr std::int64_t chunkRightContext = 40;
    static constexpr std::int64_t fifoLen = 40;
    static constexpr std::int64_t spkcacheLen = 264;
    static constexpr std::int64_t chunkMelFrames = 3040;
    static constexpr std::int64_t chunkEncoderFrames = 380;
    static constexpr std::int64_t predictionFrames = 684;
    static constexpr std::int64_t spkcacheUpdatePeriodLower = 1;
    static constexpr std::int64_t spkcacheUpdatePeriodUpper = 380;
    static constexpr std::int64_t referenceScriptSpkcacheUpdatePeriod = 300;

    // configurationError for a period outside [1, 380].
    static void validate(std::int64_t spkcacheUpdatePeriod);
  };

  SortformerConfig() = default;
  // Normalises: at least one speaker and one core frame, a speaker cache with room for every
  // speaker's silence slots plus one frame, and an update period within [chunkLen, fifoLen +
  // chunkLen]. Never fails.
  SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                   SortformerMelFrontendContract melFrontend, std::int64_t numSpeakers, std::int64_t chunkLen,
                   std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                   std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                   std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold, float scoresBoostLatest,
                   float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode);

  // Presets, one per model variant plus the default (fastV2_1's geometry); each read is a copy.
  static SortformerConfig defaultConfig();
  static SortformerConfig fastV2();
  static SortformerConfig fastV2_1();
  static SortformerConfig balancedV2();
  static SortformerConfig balancedV2_1();
  static SortformerConfig highContextV2();
  static SortformerConfig highContextV2_1();

  // The Nemotron diarization model's configuration; configurationError for a period out of
  // range, unusable scoring settings (checked next) or a geometry error.
  static SortformerConfig nemotron(std::int64_t spkcacheUpdatePeriod, std::int64_t spkcacheSilFramesPerSpk,
                                   float predScoreThreshold, float silenceThreshold, float scoresBoostLatest,
                                   float strongBoostRate, float weakBoostRate, float minPosScoresRate,
                                   std::optional<std::vector<float>> learnedSilenceEmbedding, bool debugMode);

  // Every inconsistency at once, in a fixed order, as one configurationError. Derived values
  // below are only defined for configurations that pass.
  void validateGeometry() const;
  // Whether both configurations feed a model of the same geometry.
  bool isCompatible(const SortformerConfig& other) const;

  std::int64_t sampleRate() const { return melFrontend.sampleRate; }
  std::int64_t melFeatures() const { return melFrontend.featureCount; }
  std::int64_t melStride() const { return melFrontend.hopLength; }
  std::int64_t melWindow() const { return melFrontend.windowLength; }
  float frameDurationSeconds() const;
  // Sums and products saturate at the integer range instead of overflowing.
  std::int64_t chunkEncoderFrames() const;
  std::int64_t chunkMelFrames() const;
  std::int64_t coreFrames() const;
  std::int64_t predictionFrames() const;
};

}  // namespace sonmark
