#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonmark/ModelDownload/ModelNames.h"

namespace sonmark {

// The log-mel front end a Sortformer model was trained with.
struct SortformerMelFrontendContract {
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

  // Floats compare numerically, so a NaN field is never equal.
  bool operator==(const SortformerMelFrontendContract&) const = default;
};

// Configuration of the Sortformer streaming diarizer.
struct SortformerConfig {
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  SortformerMelFrontendContract melFrontend;
  std::int64_t numSpeakers = 4;
  std::int64_t preEncoderDims = 512;
  std::int64_t subsamplingFactor = 8;
  std::int64_t chunkLen = 0;
  std::int64_t chunkLeftContext = 0;
  std::int64_t chunkRightContext = 0;
  std::int64_t fifoLen = 0;
  std::int64_t spkcacheLen = 0;
  std::int64_t spkcacheUpdatePeriod = 0;
  std::int64_t spkcacheSilFramesPerSpk = 3;
  std::optional<std::vector<float>> learnedSilenceEmbedding;
  bool debugMode = false;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  std::int64_t maxIndex = 99999;

  // Presets, one per model variant; each read returns a copy.
  static SortformerConfig fastV2();
  static SortformerConfig fastV2_1();
  static SortformerConfig balancedV2();
  static SortformerConfig balancedV2_1();
  static SortformerConfig highContextV2();
  static SortformerConfig highContextV2_1();
};

}  // namespace sonmark
