#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::offline {

// The offline diarizer's four models with the real contracts and predictable outputs:
//   Segmentation  "audio" [B, 1, S] (B 1…32) -> "segments" [B, 589, 7]: frame f of a window is
//                 the mean |x| over its share of the samples; class round(level / 0.1) (at most 6)
//                 scores 0 and every other class -10^4, so silence weighs exactly 0.
//   FBank         "audio" [1, 1, 160000] -> "fbank_features" [1, 998, 80]: a log-mel filterbank,
//                 25 ms Hann windows every 10 ms, 512-point FFT, 80 mel bands.
//   Embedding     "fbank_features" [1, 998, 80], "weights" [1, 589] -> "embedding" [1, 256]: the
//                 weight-pooled filterbank, as a distribution over bands, through a fixed matrix,
//                 so tones of different pitch point different ways.
//   PldaRho       "embeddings" [B, 256] (B 1…32) -> "rho" [B, 128]: a fixed linear map, scaled
//                 so that blobs of speakerBlobs() spread about one unit per dimension.
inline constexpr int64_t kWindowSamples = 160000;
inline constexpr int64_t kFrames = 589;
inline constexpr int64_t kClasses = 7;
inline constexpr int64_t kFbankFrames = 998;
inline constexpr float kLevelStep = 0.1f;
// The dense-layer width of the "offline-diarizer-real" set.
inline constexpr int64_t kRealWorkWidth = 1024;
// A sample value that makes the raising segmentation variant fail.
inline constexpr float kMarkerSample = 0.123f;

struct SegmentationOptions {
  // The name of the scores output.
  std::string outputName = "segments";
  // Also declare an int64 "count" and a double "level" output; with `onlyNonArrayOutputs` the
  // scores are not returned at all.
  bool onlyNonArrayOutputs = false;
  // Fail on any window holding kMarkerSample.
  bool raiseOnMarker = false;
  // Accept any window length (a size range), with 589 frames of S / 589 samples each.
  bool anyWindowLength = false;
  // [F, C] for a batch of one window; the input then takes one window only.
  bool squeezeSingleWindow = false;
  // Decode only the first window of a batch.
  bool firstWindowOnly = false;
  // Above 0: every frame also goes through two dense layers of this width whose result leaves
  // the scores as they are, so a window costs what a real model's products cost.
  int64_t workWidth = 0;
};

struct FbankOptions {
  std::vector<int64_t> declaredShape = {1, 1, kWindowSamples};
  MLMultiArrayShapeConstraint constraint = {};
  std::string inputName = "audio";
  std::string outputName = "fbank_features";
};

struct EmbeddingOptions {
  std::string featuresInput = "fbank_features";
  std::string weightsInput = "weights";
  std::string outputName = "embedding";
  MLMultiArrayDataType outputType = MLMultiArrayDataType::float32;
  // As for the segmentation: dense layers over the filterbank frames that leave the output alone.
  int64_t workWidth = 0;
};

struct PldaOptions {
  std::string outputName = "rho";
  int64_t width = 128;
  MLMultiArrayDataType outputType = MLMultiArrayDataType::float32;
  // Write the batch size the model saw into column 0.
  bool carryBatchSize = false;
  // The smallest batch accepted (2 refuses the single-row warm-up).
  int64_t minBatch = 1;
};

FixtureModel segmentationFixture(const SegmentationOptions& options = {});
FixtureModel fbankFixture(const FbankOptions& options = {});
FixtureModel embeddingFixture(const EmbeddingOptions& options = {});
FixtureModel pldaFixture(const PldaOptions& options = {});

// The fixed map of the PLDA fixture, [128][256].
std::vector<std::vector<float>> pldaMatrix();

// A tone whose frames the segmentation fixture puts in `levelClass` (1 to 6): amplitude chosen
// so that its mean |x| is levelClass × 0.1.
std::vector<float> tone(double pitchHz, int levelClass, double seconds, int64_t sampleRate = 16000);
std::vector<float> silence(double seconds, int64_t sampleRate = 16000);
std::vector<float> concatenated(const std::vector<std::vector<float>>& parts);

// Seeded Gaussian blobs of 256-value embeddings around random unit centres, one per speaker,
// with their 128-value rho through pldaMatrix(); labels say which centre each row came from.
// Rows cycle through the speakers.
struct Blobs {
  std::vector<std::vector<double>> embeddings;
  std::vector<std::vector<double>> rho;
  std::vector<int64_t> labels;
};
Blobs speakerBlobs(int speakers, int count, uint64_t seed, double spread = 0.3);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::offline
