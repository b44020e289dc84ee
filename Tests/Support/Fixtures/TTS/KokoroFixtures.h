#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::kokoro {

// Tiny Kokoro models with the real feature names and element types. Frame j (600 samples) of
// "audio" holds (input_ids[j] + 1) × ref_s[0] / 1000 where "attention_mask" is 1, else 0;
// "pred_dur" is the mask, so a chunk speaks 600 samples per input id whose levels spell the
// ids, scaled by the voice.
inline constexpr std::int64_t kShortTokens = 124;
inline constexpr std::int64_t kLongTokens = 248;
inline constexpr std::int64_t kStyleDimension = 8;
inline constexpr std::int64_t kFrameSamples = 600;

struct ModelOptions {
  std::string name = "kokoro_21_5s";
  // Empty: no "input_ids" input (the model then answers silence).
  std::vector<std::int64_t> inputIdsShape{1, kShortTokens};
  // Absent: no "ref_s" input.
  std::optional<std::int64_t> styleDimension = kStyleDimension;
  // Frames of the optional float16 "source_noise" [1, N, 9] input; absent: not declared. Noise
  // outside [-1, 1] silences the audio.
  std::optional<std::int64_t> sourceNoiseFrames = 120000;
  // The model fails when an input id equals it.
  std::optional<std::int32_t> failOnToken;
  // The model answers no "audio", only "pred_dur".
  bool withoutAudio = false;
  // "pred_dur" is this one value instead of the mask.
  std::optional<double> durationFrames;
  // Chained 512 × 512 matrix products per forward call, so the model costs real time.
  int workRepeats = 0;
};

FixtureModel kokoroModel(const ModelOptions& options);
// "kokoro_21_5s" (T 124, with "source_noise" [1, 120000, 9]) and "kokoro_21_15s" (T 248, without).
FixtureModel fiveSecondModel();
FixtureModel fifteenSecondModel();

// "vocab_index.json": punctuation, " " (16), ASCII letters "a"–"z" (43–68), and IPA symbols.
nlohmann::json vocabulary();
std::int32_t tokenId(const std::string& token);
// "us_lexicon_cache.json": a few words ("hello", "world", "cat", …) and "Kokoro" case-sensitive.
nlohmann::json lexicon();
// A voice file whose every vector starts with `level` (D values).
std::vector<float> voiceVector(float level, std::int64_t dimension = kStyleDimension);

// The Kokoro repository: both bundles, the "g2p" bundles and vocabulary, "vocab_index.json",
// "us_lexicon_cache.json" and voices "af_heart" (bare array, level 1), "bf_emma" ("embedding",
// level 2) and "am_adam" (numbered members, level 3).
void writeRepository(const std::filesystem::path& folder);
// The same repository with the real geometry: D 256, "source_noise" on both variants, and
// matrix products that make one 15 s forward call take at least about 100 ms ("kokoro-real").
void writeRealRepository(const std::filesystem::path& folder);
inline constexpr std::int64_t kRealStyleDimension = 256;
void writeText(const std::filesystem::path& file, const std::string& text);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::kokoro
