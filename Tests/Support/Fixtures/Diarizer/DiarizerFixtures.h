#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::diarizer {

// The streaming diarizer's models with the real names and shapes, spoken by audio level.
//   "pyannote_segmentation.mlmodelc"  "audio" [1, 1, 160000] -> "segments" [1, 589, 7]: frame f
//       (samples 270 f … 270 f + 269) gets one-hot scores for the class of its mean |level|:
//       silence -> 0 (nobody), voice A (0.25) -> 1 ({0}), voice B (0.5) -> 2 ({1}), both (0.75)
//       -> 4 ({0, 1}).
//   "wespeaker_v2.mlmodelc"  "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]:
//       row 0 is 10 × e0 (voice A) or 10 × e1 (voice B), chosen by the mask-weighted mean level
//       of waveform row 0 (below 0.375: A); rows 1 and 2 are zero.
// The echo variant of the embedding model returns in row 0 waveform[0, 1250 i] for i < 128,
// then mask[0, 4 j] for j < 128 (clamped to the last frame).
inline constexpr const char* kRepoId = "Kestrane/speaker-diarization-coreml";
inline constexpr float kVoiceA = 0.25f;
inline constexpr float kVoiceB = 0.5f;
inline constexpr float kBothVoices = 0.75f;
inline constexpr int64_t kSamplesPerFrame = 270;
inline constexpr int64_t kFrames = 589;

struct Options {
  bool echoEmbedding = false;
  // Declares "segments" without a frame dimension.
  bool undeclaredSegmentsShape = false;
};

FixtureModel segmentationFixture(const Options& options = {});
FixtureModel embeddingFixture(const Options& options = {});
// Models of the real shapes taking tens of milliseconds per chunk, for benchmarks.
FixtureModel realSegmentationFixture();
FixtureModel realEmbeddingFixture();
// Both bundles into `folder`.
void writeModelSet(const std::filesystem::path& folder, const Options& options = {});

// Audio at 16 kHz: `level` over [start, end) seconds (whole samples), zero elsewhere.
void speak(std::vector<float>& samples, double start, double end, float level);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::diarizer
