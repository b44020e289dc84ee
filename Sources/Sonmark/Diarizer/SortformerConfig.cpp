/*
 * Builds the named Sortformer streaming presets. Each preset method passes its numbers to one
 * shared helper, keeps the finished config in a function-local static that is built once on the
 * first call, even under concurrent callers, and returns a copy, so changing that copy never
 * alters the preset. The V2 and V2_1 forms of a preset differ only in their model variant.
 */
#include "Sonmark/Diarizer/SortformerConfig.h"

namespace sonmark {
namespace {

using Variant = ModelNames::Sortformer::Variant;

SortformerConfig makePreset(Variant variant, std::int64_t chunkLen, std::int64_t left,
                            std::int64_t right, std::int64_t fifoLen, std::int64_t updatePeriod) {
  // Fields not assigned here keep the defaults of SortformerConfig. The cache length of 188 is the
  // same for every preset.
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
  // Chunk and contexts match the fast pair; only the FIFO (188 instead of 40) and the update
  // period (144 instead of 31) differ.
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

}  // namespace sonmark
