#include "Sonmark/Diarizer/Sortformer/SortformerConfig.h"

namespace sonmark {
namespace {

using Variant = ModelNames::Sortformer::Variant;

SortformerConfig makePreset(Variant variant, std::int64_t chunkLen, std::int64_t left,
                            std::int64_t right, std::int64_t fifoLen, std::int64_t updatePeriod) {
  SortformerConfig config;
  config.modelVariant = variant;
  config.melFrontend = SortformerMelFrontendContract::streamingSortformer();
  config.chunkLen = chunkLen;
  config.chunkLeftContext = left;
  config.chunkRightContext = right;
  config.fifoLen = fifoLen;
  config.spkcacheLen = 188;
  config.spkcacheUpdatePeriod = updatePeriod;
  return config;
}

}  // namespace

SortformerMelFrontendContract SortformerMelFrontendContract::streamingSortformer() {
  static const SortformerMelFrontendContract preset{};
  return preset;
}

SortformerConfig SortformerConfig::fastV2() {
  static const SortformerConfig preset = makePreset(Variant::fastV2, 6, 1, 7, 40, 31);
  return preset;
}
SortformerConfig SortformerConfig::fastV2_1() {
  static const SortformerConfig preset = makePreset(Variant::fastV2_1, 6, 1, 7, 40, 31);
  return preset;
}
SortformerConfig SortformerConfig::balancedV2() {
  static const SortformerConfig preset = makePreset(Variant::balancedV2, 6, 1, 7, 188, 144);
  return preset;
}
SortformerConfig SortformerConfig::balancedV2_1() {
  static const SortformerConfig preset = makePreset(Variant::balancedV2_1, 6, 1, 7, 188, 144);
  return preset;
}
SortformerConfig SortformerConfig::highContextV2() {
  static const SortformerConfig preset = makePreset(Variant::highContextV2, 340, 1, 40, 40, 340);
  return preset;
}
SortformerConfig SortformerConfig::highContextV2_1() {
  static const SortformerConfig preset =
      makePreset(Variant::highContextV2_1, 340, 1, 40, 40, 340);
  return preset;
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
  return SortformerConfig::fastV2_1();
}
bool Variant::isCompatible(const SortformerConfig& config) const {
  const SortformerConfig preset = defaultConfiguration();
  // Window sums in 64 bits; the presets are small and a configuration this large is unusable.
  auto windowSize = [](const SortformerConfig& c) {
    return c.chunkLen + c.chunkLeftContext + c.chunkRightContext;
  };
  return config.melFrontend == preset.melFrontend && config.numSpeakers == preset.numSpeakers &&
         windowSize(config) == windowSize(preset) &&
         config.subsamplingFactor == preset.subsamplingFactor &&
         config.preEncoderDims == preset.preEncoderDims && config.fifoLen == preset.fifoLen &&
         config.spkcacheLen == preset.spkcacheLen;
}
std::optional<std::string> bundle(const SortformerConfig& config) {
  if (!config.modelVariant) return std::nullopt;
  return config.modelVariant->fileName();
}

}  // namespace ModelNames::Sortformer

}  // namespace sonmark
