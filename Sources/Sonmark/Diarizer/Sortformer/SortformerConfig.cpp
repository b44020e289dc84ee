/*
 * Builds and checks the settings of the Sortformer diarizer: chunk, queue and cache sizes, scoring
 * thresholds and the mel front end. The constructor quietly repairs some values, while
 * validateGeometry() changes nothing and reports what is still wrong in one error. The streaming
 * presets go through a shared helper and are each built once; the Nemotron path checks its
 * arguments before construction and the geometry after it. Derived sizes are computed on demand
 * with saturating arithmetic, and the model variants map back to the presets.
 */
#include "Sonmark/Diarizer/Sortformer/SortformerConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace sonmark {
namespace {

using Variant = ModelNames::Sortformer::Variant;
constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();

// The last two cases have fixed texts and leave out the detail, which the error object still
// stores. The return after the switch covers a value outside the enumeration.
std::string descriptionOf(SortformerError::Case errorCase, const std::string& detail) {
  using Case = SortformerError::Case;
  switch (errorCase) {
    case Case::modelLoadFailed: return "Failed to load Sortformer model: " + detail;
    case Case::preprocessorFailed: return "Preprocessor failed: " + detail;
    case Case::inferenceFailed: return "Inference failed: " + detail;
    case Case::invalidState: return "Invalid state: " + detail;
    case Case::configurationError: return "Configuration error: " + detail;
    case Case::insufficientChunkLength: return "Insufficient chunk length: " + detail;
    case Case::insufficientPredsLength: return "Insufficient preds length: " + detail;
    case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case Case::invalidAudioData: return "Invalid audio data provided.";
  }
  return detail;
}

// Holds what the streaming presets share: 4 speakers, a left context of 1, a cache of 188 frames
// and the scoring values. None of the preset sizes is altered by the constructor's limits; for
// example the smallest cache for 4 speakers and 3 silence frames is 16.
SortformerConfig makePreset(std::optional<Variant> variant, std::int64_t chunkLen, std::int64_t right,
                            std::int64_t fifoLen, std::int64_t updatePeriod) {
  return SortformerConfig(variant, SortformerMelFrontendContract::streamingSortformer(), 4, chunkLen, 1, right,
                          fifoLen, 188, updatePeriod, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();

// An addition can overflow only when both operands have the same sign, so the sign of b alone
// tells which limit was passed.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  return b > 0 ? maxInt : minInt;
}

// An overflowing product has no zero factor, so equal signs mean it passed the upper limit and
// different signs the lower one.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_mul_overflow(a, b, &result)) return result;
  return (a < 0) == (b < 0) ? maxInt : minInt;
}

}  // namespace

// The base class is initialised first, so the message is built from detail before the member takes
// it over by move.
SortformerError::SortformerError(Case errorCase, std::string detail)
    : Error(descriptionOf(errorCase, detail)), case_(errorCase), detail_(std::move(detail)) {}

// Front-end contract

SortformerMelFrontendContract SortformerMelFrontendContract::streamingSortformer() {
  static const SortformerMelFrontendContract preset{};
  return preset;
}

// Differs from the streaming contract only in its family; the other fields keep their defaults.
SortformerMelFrontendContract SortformerMelFrontendContract::nemotron3Diarization() {
  static const SortformerMelFrontendContract preset = [] {
    SortformerMelFrontendContract contract;
    contract.family = Family::nemotron3Diarization;
    return contract;
  }();
  return preset;
}

std::int64_t SortformerMelFrontendContract::validFrameCount(std::int64_t sampleCount) const {
  return sampleCount <= 0 ? 0 : sampleCount / hopLength;
}

// One more than validFrameCount() for any positive sample count: exactly three hops of audio give
// 3 valid frames but room for 4. Zero or negative counts give 0 in both.
std::int64_t SortformerMelFrontendContract::storageFrameCount(std::int64_t sampleCount) const {
  return sampleCount <= 0 ? 0 : sampleCount / hopLength + 1;
}

std::string_view SortformerMelFrontendContract::rawValue(Family family) {
  return family == Family::streamingSortformer ? "streamingSortformer" : "nemotron3Diarization";
}

// The spellings must stay equal to those of rawValue(), or a family written as text can't be read
// back. The match is exact, including case.
std::optional<SortformerMelFrontendContract::Family> SortformerMelFrontendContract::familyFromRawValue(
    std::string_view text) {
  if (text == "streamingSortformer") return Family::streamingSortformer;
  if (text == "nemotron3Diarization") return Family::nemotron3Diarization;
  return std::nullopt;
}

// Configuration

SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant, SortformerMelFrontendContract melFrontend,
                                   std::int64_t numSpeakers, std::int64_t chunkLen, std::int64_t chunkLeftContext,
                                   std::int64_t chunkRightContext, std::int64_t fifoLen, std::int64_t spkcacheLen,
                                   std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                   std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                   float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                   float minPosScoresRate, bool debugMode)
    : modelVariant(modelVariant),
      melFrontend(melFrontend),
      numSpeakers(std::max<std::int64_t>(numSpeakers, 1)),
      chunkLen(std::max<std::int64_t>(chunkLen, 1)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate) {
  // Leaves each speaker at least one cache frame beyond its silence frames: 4 speakers with 3
  // silence frames need 4 × (3 + 1) = 16. It reads the member numSpeakers, already raised to at
  // least 1, rather than the raw parameter of the same name.
  this->spkcacheLen =
      std::max(spkcacheLen, saturatingProduct(this->numSpeakers, saturatingSum(spkcacheSilFramesPerSpk, 1)));
  std::int64_t upper = 0;
  // chunkLen is at least 1 here, so the sum can overflow only upwards. No 64-bit period could then
  // exceed it, and the cap is left out.
  if (__builtin_add_overflow(fifoLen, this->chunkLen, &upper)) {
    this->spkcacheUpdatePeriod = std::max(this->chunkLen, spkcacheUpdatePeriod);
  } else {
    // Limits the period to chunkLen up to fifoLen + chunkLen. With a queue of 40 and a chunk of 6,
    // a period of 100 becomes 46 and a period of 2 becomes 6. The lower limit is applied last, so
    // it also wins when fifoLen is negative.
    this->spkcacheUpdatePeriod = std::max(this->chunkLen, std::min(spkcacheUpdatePeriod, upper));
  }
}

// The same variant and sizes as fastV2_1(); a change to one needs the same change in the other if
// they are to stay equal.
SortformerConfig SortformerConfig::defaultConfig() {
  static const SortformerConfig preset = makePreset(Variant::fastV2_1, 6, 7, 40, 31);
  return preset;
}
SortformerConfig SortformerConfig::fastV2() {
  static const SortformerConfig preset = makePreset(Variant::fastV2, 6, 7, 40, 31);
  return preset;
}
SortformerConfig SortformerConfig::fastV2_1() {
  static const SortformerConfig preset = makePreset(Variant::fastV2_1, 6, 7, 40, 31);
  return preset;
}
// Keeps the chunk and contexts of the fast presets, so a step has the same 6 + 1 + 7 = 14 encoder
// frames, but holds a longer queue and updates the cache less often.
SortformerConfig SortformerConfig::balancedV2() {
  static const SortformerConfig preset = makePreset(Variant::balancedV2, 6, 7, 188, 144);
  return preset;
}
SortformerConfig SortformerConfig::balancedV2_1() {
  static const SortformerConfig preset = makePreset(Variant::balancedV2_1, 6, 7, 188, 144);
  return preset;
}
// One step covers 340 + 1 + 40 = 381 encoder frames, and with the queue of 40 and the cache of 188
// the prediction spans 609 frames. In the fast presets the same sum is 242.
SortformerConfig SortformerConfig::highContextV2() {
  static const SortformerConfig preset = makePreset(Variant::highContextV2, 340, 40, 40, 340);
  return preset;
}
SortformerConfig SortformerConfig::highContextV2_1() {
  static const SortformerConfig preset = makePreset(Variant::highContextV2_1, 340, 40, 40, 340);
  return preset;
}

// Both limits are inclusive.
void SortformerConfig::NemotronGeometry::validate(std::int64_t spkcacheUpdatePeriod) {
  if (spkcacheUpdatePeriod >= spkcacheUpdatePeriodLower && spkcacheUpdatePeriod <= spkcacheUpdatePeriodUpper) return;
  throw SortformerError::configurationError(
      "spkcacheUpdatePeriod " + std::to_string(spkcacheUpdatePeriod) + " is outside the range supported by the " +
      "Nemotron geometry [" + std::to_string(spkcacheUpdatePeriodLower) + ", " +
      std::to_string(spkcacheUpdatePeriodUpper) + "] " + "(chunkLen=" + std::to_string(chunkLen) +
      ", fifoLen=" + std::to_string(fifoLen) + ")");
}

SortformerConfig SortformerConfig::nemotron(std::int64_t spkcacheUpdatePeriod, std::int64_t spkcacheSilFramesPerSpk,
                                            float predScoreThreshold, float silenceThreshold,
                                            float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                            float minPosScoresRate,
                                            std::optional<std::vector<float>> learnedSilenceEmbedding,
                                            bool debugMode) {
  // Must come before the constructor, which would silently pull an unsuitable period into its own
  // range instead of reporting it.
  NemotronGeometry::validate(spkcacheUpdatePeriod);
  const bool thresholdInRange = predScoreThreshold > 0.0f && predScoreThreshold < 1.0f;  // false for NaN
  // Silence frames may be 0 to 32, and the threshold must lie strictly between 0 and 1. The other
  // scoring values are passed on without a check here.
  if (spkcacheSilFramesPerSpk < 0 || spkcacheSilFramesPerSpk > 32 || !thresholdInRange) {
    throw SortformerError::configurationError("Invalid Nemotron cache scoring configuration");
  }
  SortformerConfig config(std::nullopt, SortformerMelFrontendContract::nemotron3Diarization(),
                          NemotronGeometry::numSpeakers, NemotronGeometry::chunkLen,
                          NemotronGeometry::chunkLeftContext, NemotronGeometry::chunkRightContext,
                          NemotronGeometry::fifoLen, NemotronGeometry::spkcacheLen, spkcacheUpdatePeriod,
                          silenceThreshold, spkcacheSilFramesPerSpk, predScoreThreshold, scoresBoostLatest,
                          strongBoostRate, weakBoostRate, minPosScoresRate, debugMode);
  // The constructor has no parameter for the embedding, so it is set afterwards;
  // validateGeometry() has to follow to check its length and values.
  config.learnedSilenceEmbedding = std::move(learnedSilenceEmbedding);
  config.validateGeometry();
  return config;
}

// Collects each problem in a list and throws once at the end, so a caller sees all of them
// together. Fields can be changed after construction, which is why even limits the constructor
// enforces are tested again.
void SortformerConfig::validateGeometry() const {
  std::vector<std::string> messages;
  const auto atLeast = [&](const char* name, std::int64_t value, std::int64_t minimum) {
    if (value < minimum) {
      messages.push_back(std::string(name) + " must be >= " + std::to_string(minimum) + " (got " +
                         std::to_string(value) + ")");
    }
  };
  // Returns no value after an overflow and records the operands, so that later checks built on
  // this sum can be skipped.
  const auto sum = [&](const char* label, std::initializer_list<std::int64_t> values) -> std::optional<std::int64_t> {
    std::int64_t total = 0;
    for (std::int64_t value : values) {
      if (__builtin_add_overflow(total, value, &total)) {
        std::string joined;
        for (std::int64_t v : values) joined += (joined.empty() ? "" : " + ") + std::to_string(v);
        messages.push_back(std::string(label) + " overflows Int (" + joined + ")");
        return std::nullopt;
      }
    }
    return total;
  };
  const auto product = [&](const char* label, std::optional<std::int64_t> a,
                           std::int64_t b) -> std::optional<std::int64_t> {
    // An empty operand means its overflow has already been reported, so no second message is added
    // for the same cause.
    if (!a) return std::nullopt;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(*a, b, &result)) {
      messages.push_back(std::string(label) + " overflows Int (" + std::to_string(*a) + " * " + std::to_string(b) +
                         ")");
      return std::nullopt;
    }
    return result;
  };

  atLeast("numSpeakers", numSpeakers, 1);
  atLeast("chunkLen", chunkLen, 1);
  atLeast("chunkLeftContext", chunkLeftContext, 0);
  atLeast("chunkRightContext", chunkRightContext, 0);
  atLeast("fifoLen", fifoLen, 1);
  atLeast("spkcacheLen", spkcacheLen, 1);
  atLeast("spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk, 0);
  if (learnedSilenceEmbedding) {
    if (static_cast<std::int64_t>(learnedSilenceEmbedding->size()) != preEncoderDims) {
      messages.push_back("learnedSilenceEmbedding must have preEncoderDims = " + std::to_string(preEncoderDims) +
                         " values " + "(got " + std::to_string(learnedSilenceEmbedding->size()) + ")");
    }
    // Stops at the first bad value, so a vector full of NaN yields a single message.
    for (float value : *learnedSilenceEmbedding) {
      if (!std::isfinite(value)) {
        messages.push_back("learnedSilenceEmbedding must contain only finite values");
        break;
      }
    }
  }
  // The guard prevents a division by zero and a misleading follow-up message when one of these
  // fields has already failed its own test.
  if (numSpeakers > 0 && spkcacheLen > 0 && spkcacheSilFramesPerSpk >= 0) {
    // Integer division decides the quota: 188 / 4 - 3 = 44 frames per speaker. A cache of 16
    // leaves 1, while 15 gives 3 - 3 = 0 and is rejected.
    const std::int64_t quota = spkcacheLen / numSpeakers - spkcacheSilFramesPerSpk;
    if (quota <= 0) {
      messages.push_back("spkcacheLen / numSpeakers - spkcacheSilFramesPerSpk must be > 0 (" +
                         std::to_string(spkcacheLen) + " / " + std::to_string(numSpeakers) + " - " +
                         std::to_string(spkcacheSilFramesPerSpk) + " = " + std::to_string(quota) + ")");
    }
  }
  const auto fifoAndChunk = sum("fifoLen + chunkLen", {fifoLen, chunkLen});
  // Evaluated only when the upper limit could be computed. A queue of 40 and a chunk of 6 allow
  // periods from 1 to 46.
  if (fifoAndChunk && (spkcacheUpdatePeriod < 1 || spkcacheUpdatePeriod > *fifoAndChunk)) {
    messages.push_back("spkcacheUpdatePeriod must be within [1, fifoLen + chunkLen] = [1, " +
                       std::to_string(*fifoAndChunk) + "] (got " + std::to_string(spkcacheUpdatePeriod) + ")");
  }
  const auto encoderFrames = sum("chunkEncoderFrames", {chunkLen, chunkLeftContext, chunkRightContext});
  const auto melFrames = product("chunkMelFrames", encoderFrames, subsamplingFactor);
  // The result is dropped on purpose here and in the similar calls below; each is made for the
  // overflow message it may add.
  product("chunk input element count", melFrames, melFrontend.featureCount);
  std::optional<std::int64_t> predictionFrameCount;
  // Without a frame count for the chunk this stays empty, and the product after it is skipped too.
  if (encoderFrames) predictionFrameCount = sum("predictionFrames", {spkcacheLen, fifoLen, *encoderFrames});
  product("prediction element count", predictionFrameCount, numSpeakers);
  product("fifo buffer element count", fifoAndChunk, preEncoderDims);
  const auto cacheAndPeriod = sum("spkcacheLen + spkcacheUpdatePeriod", {spkcacheLen, spkcacheUpdatePeriod});
  product("spkcache buffer element count", cacheAndPeriod, preEncoderDims);
  product("chunk embedding element count", encoderFrames, preEncoderDims);

  if (messages.empty()) return;
  std::string joined;
  for (const auto& message : messages) joined += (joined.empty() ? "" : "; ") + message;
  throw SortformerError::configurationError("Invalid Sortformer geometry: " + joined);
}

// Compares the sizes that shape the model's inputs and outputs, not the variant, thresholds, debug
// flag or update period. Only the sum of chunk and contexts counts, so 6 + 1 + 7 matches another
// split that totals 14. fastV2 and fastV2_1 are therefore compatible, while the balanced presets
// differ from them in fifoLen.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  return melFrontend == other.melFrontend && numSpeakers == other.numSpeakers &&
         chunkMelFrames() == other.chunkMelFrames() && melFeatures() == other.melFeatures() &&
         fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen && preEncoderDims == other.preEncoderDims &&
         subsamplingFactor == other.subsamplingFactor && chunkEncoderFrames() == other.chunkEncoderFrames();
}

// Saturates instead of throwing, so it can be called on a configuration that has not been
// validated; validateGeometry() is what reports the overflow.
std::int64_t SortformerConfig::chunkEncoderFrames() const {
  return saturatingSum(saturatingSum(chunkLen, chunkLeftContext), chunkRightContext);
}
std::int64_t SortformerConfig::chunkMelFrames() const {
  return saturatingProduct(chunkEncoderFrames(), subsamplingFactor);
}
// Mel frames of the chunk alone, without the left and right context that chunkMelFrames()
// includes.
std::int64_t SortformerConfig::coreFrames() const { return saturatingProduct(chunkLen, subsamplingFactor); }
std::int64_t SortformerConfig::predictionFrames() const {
  return saturatingSum(saturatingSum(fifoLen, spkcacheLen), chunkEncoderFrames());
}

// The conversion to float comes before the arithmetic, so the division keeps its fraction and the
// product can't overflow an integer.
float SortformerConfig::frameDurationSeconds() const {
  return static_cast<float>(subsamplingFactor) * static_cast<float>(melFrontend.hopLength) /
         static_cast<float>(melFrontend.sampleRate);
}

// The catalogue declares these beside the variant names; they live here so that the catalogue
// never depends on the diarizer's configuration.
namespace ModelNames::Sortformer {

SortformerConfig Variant::defaultConfiguration() const {
  switch (value_) {
    case fastV2: return SortformerConfig::fastV2();
    case fastV2_1: return SortformerConfig::fastV2_1();
    case balancedV2: return SortformerConfig::balancedV2();
    case balancedV2_1: return SortformerConfig::balancedV2_1();
    case highContextV2: return SortformerConfig::highContextV2();
    case highContextV2_1: return SortformerConfig::highContextV2_1();
  }
  // Reached only for a value outside the listed variants; it gives the same preset as
  // SortformerConfig::defaultConfig().
  return SortformerConfig::fastV2_1();
}
// Tests against the variant's own preset, so a configuration with other thresholds still passes as
// long as its sizes match.
bool Variant::isCompatible(const SortformerConfig& config) const {
  return defaultConfiguration().isCompatible(config);
}
std::optional<std::string> bundle(const SortformerConfig& config) {
  // A configuration made by nemotron() carries no variant and so has no bundle name here.
  if (!config.modelVariant) return std::nullopt;
  return config.modelVariant->fileName();
}

}  // namespace ModelNames::Sortformer

}  // namespace sonmark
