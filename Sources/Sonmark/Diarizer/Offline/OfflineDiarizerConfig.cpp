/*
 * Turns diarizer settings into window and step sizes in samples, and rejects settings that a run
 * can't use. One helper computes seconds times sample rate for both validate and samplesPerWindow,
 * so the product that is checked is the product that is converted. samplesPerStep builds on
 * samplesPerWindow. Construction and the withSpeakers copies check nothing, which is why the
 * sample counts clamp odd values themselves instead of relying on validate having run.
 */
#include "Sonmark/Diarizer/Offline/OfflineDiarizerConfig.h"

#include <algorithm>
#include <cmath>

#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark {

namespace {

using json::decimalText;

// 2^63: every double below it truncates to a representable int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// Stays in double so that a product too large for int64 can still be inspected before it is
// converted.
double windowProduct(const OfflineDiarizerConfig& config) {
  return config.segmentation.windowDurationSeconds * static_cast<double>(config.segmentation.sampleRate);
}

}  // namespace

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, Export exportOptions)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      exportOptions(std::move(exportOptions)) {}

// Each brace list follows the field order of its group, not the order of the parameters:
// segmentationStepRatio is the sixth parameter but the fifth Segmentation field. Neighbouring
// fields often share a type, so swapping two values would still compile; reordering the fields of
// a group means reordering its list here.
OfflineDiarizerConfig::OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                             int64_t sampleRate, double segmentationStepRatio,
                                             int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                             double minSegmentDuration, double minGapDuration, bool exclusiveSegments,
                                             float speechOnsetThreshold, float speechOffsetThreshold,
                                             double segmentationMinDurationOn, double segmentationMinDurationOff,
                                             int64_t maxVBxIterations, double convergenceTolerance,
                                             std::optional<std::string> embeddingExportPath)
    : segmentation{windowDuration,         sampleRate,           segmentationMinDurationOn, segmentationMinDurationOff,
                   segmentationStepRatio, speechOnsetThreshold, speechOffsetThreshold},
      embedding{embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration},
      clustering{clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt},
      vbx{maxVBxIterations, convergenceTolerance},
      postProcessing{minGapDuration, exclusiveSegments},
      exportOptions{std::move(embeddingExportPath)} {}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  const double product = windowProduct(*this);
  // Out-of-range products only reach here unvalidated; saturate instead of overflowing.
  if (!(product > -kInt64Limit)) return std::isnan(product) ? 0 : INT64_MIN;
  // The range tests come before the cast because converting an out-of-range double to an integer
  // is undefined behaviour. In range, the fraction is dropped: 0.03 s at 11025 Hz is 330.75 and
  // gives 330.
  if (!(product < kInt64Limit)) return INT64_MAX;
  return static_cast<int64_t>(product);
}

// Multiplies the window count after its truncation, so the step is a fraction of the whole samples
// in a window: 160000 samples at a ratio of 0.25 give 40000.
int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const double product = segmentation.stepRatio * static_cast<double>(samplesPerWindow());
  if (!(product < kInt64Limit)) return std::isnan(product) ? 1 : INT64_MAX;
  // The floor of 1 keeps the hop positive, so that a loop advancing by it makes progress. A ratio
  // of 0.000001 on 160000 samples is 0.16 and becomes 1.
  if (!(product >= 1)) return 1;
  return static_cast<int64_t>(product);
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  // An exact count overrides the bounds, so one left over from the original would hide the new
  // ones.
  copy.clustering.numSpeakers = std::nullopt;
  return copy;
}

// Clears both bounds, so the copy carries the exact count alone.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers = std::nullopt;
  copy.clustering.maxSpeakers = std::nullopt;
  return copy;
}

// Stops at the first failure, so the order of the checks decides which error a config with several
// bad values reports.
void OfflineDiarizerConfig::validate() const {
  using Error = OfflineDiarizationError;
  // Every comparison is written so that NaN fails it.
  const double threshold = clustering.threshold;
  if (!(threshold > 0 && threshold <= 1.4142135623730951)) {
    throw Error::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " + decimalText(threshold));
  }
  if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
    throw Error::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                      decimalText(clustering.warmStartFa) +
                                      ", Fb=" + decimalText(clustering.warmStartFb) + ")");
  }
  if (!(segmentation.windowDurationSeconds > 0)) {
    throw Error::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                      decimalText(segmentation.windowDurationSeconds));
  }
  if (!(segmentation.sampleRate >= 1)) throw Error::invalidConfiguration("sampleRate must be positive");
  // A ratio of 1 is allowed and makes windows follow each other without overlap; 0 would give no
  // hop at all.
  if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
    throw Error::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                      decimalText(segmentation.stepRatio));
  }
  // Both batch size checks use their own error case, so callers can tell them from other bad
  // settings by errorCase().
  if (!(embedding.batchSize >= 1)) throw Error::invalidBatchSize("embeddingBatchSize must be > 0");
  if (!(embedding.batchSize <= 32)) {
    throw Error::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  if (!(vbx.maxIterations >= 1)) {
    throw Error::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  }
  if (!(vbx.convergenceTolerance > 0)) throw Error::invalidConfiguration("convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0)) {
    throw Error::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
  }
  if (!(postProcessing.minGapDurationSeconds >= 0)) throw Error::invalidConfiguration("minGapDuration must be >= 0");
  if (!(segmentation.minDurationOn >= 0)) throw Error::invalidConfiguration("segmentation.minDurationOn must be >= 0");
  if (!(segmentation.minDurationOff >= 0)) {
    throw Error::invalidConfiguration("segmentation.minDurationOff must be >= 0");
  }
  const float onset = segmentation.speechOnsetThreshold;
  if (!(onset >= 0 && onset <= 1)) {
    throw Error::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " + decimalText(onset));
  }
  const float offset = segmentation.speechOffsetThreshold;
  // The upper limit is the onset already checked above, which also keeps the offset at or below 1.
  // With the defaults of 0.5 and 0.5, lowering only the onset to 0.4 fails here, so the two have
  // to be moved together.
  if (!(offset >= 0 && offset <= onset)) {
    throw Error::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                      decimalText(offset));
  }
  // Every window and FBANK input is sized from this product.
  const double samples = windowProduct(*this);
  // Both factors are known to be positive by now, so only the upper end needs a test. An infinite
  // window duration passes the earlier check for a positive value and is stopped here.
  if (!(samples < kInt64Limit)) {
    throw Error::invalidConfiguration(
        "segmentation.windowDurationSeconds * sampleRate must fit a 64-bit sample count, got " +
        decimalText(samples));
  }
}

}  // namespace sonmark
