/*
 * Decodes a recording's audio into per-frame activity of local speakers. The samples pass through
 * a rolling window buffer into a pooled model input, one batch per prediction, and each frame's
 * class scores become log-probabilities by softmax and speaker weights by summing the classes a
 * speaker belongs to. Each decoded window goes to the optional handler first and is then moved
 * into the output, so both follow window order. The rolling buffer, the scratch and the debug
 * counters belong to one call, while the pooled inputs outlive it.
 */
#include "Sonmark/Diarizer/Offline/OfflineSegmentation.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "Sonmark/Diarizer/Offline/OfflineArrays.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"
#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonmark/Foundation/VDSPOperations.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {

namespace {

using offline::Clock;
using offline::formatted;
using offline::secondsSince;

constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr std::size_t kClasses = OfflineSegmentationProcessor::powersetSize;
constexpr std::size_t kSpeakers = OfflineSegmentationProcessor::numLocalSpeakers;
// Ascending limits for the debug histogram. The counts are cumulative: a probability of 0.96 is
// counted under 0.5, 0.7, 0.8, 0.9 and 0.95.
constexpr std::array<float, 9> kHistogramThresholds = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

const AppLogger& profilingLogger() {
  static const AppLogger logger("OfflineSegmentation");
  return logger;
}

std::string quotedNames(const std::set<std::string>& names) {
  std::string text = "[";
  for (const auto& name : names) {
    if (text.size() > 1) text += ", ";
    text += "\"" + name + "\"";
  }
  return text + "]";
}

std::string shapeText(const std::vector<int64_t>& shape) { return MLMultiArray::shapeDescription(shape); }

// The model's class scores: "segments", else "log_prob", else any multi-array output.
std::shared_ptr<MLMultiArray> scoresOutput(const MLFeatureProvider& output) {
  if (auto array = output.multiArray("segments")) return array;
  if (auto array = output.multiArray("log_prob")) return array;
  const auto names = output.featureNames();
  // The names come in sorted order, so with several unnamed candidates the alphabetically first
  // output holding an array is taken.
  for (const auto& name : names) {
    if (auto array = output.multiArray(name)) return array;
  }
  throw OfflineDiarizationError::processingFailed(
      "Segmentation model missing expected multiarray output. Available: " + quotedNames(names));
}

// Counters over every decoded frame of a run, for the debug summary.
struct Diagnostics {
  // Frames by highest-scoring class; index 0 is the class without speakers.
  std::array<int64_t, kClasses> winningCounts{};
  std::array<float, kClasses> probabilitySums{};
  // Frames whose total speech probability, 1 minus the empty class, reaches the onset threshold.
  // This can differ from speechCount, which follows the winning class: with empty 0.4 and two
  // speech classes at 0.3 each, the empty class wins, yet speech is 0.6.
  int64_t maskSpeechFrames = 0;
  int64_t speechCount = 0;
  double speechProbabilitySum = 0;
  // Minimum and maximum start at the opposite ends of [0, 1] so that the first speech frame
  // replaces them.
  float speechProbabilityMin = 1.0f;
  float speechProbabilityMax = 0.0f;
  double emptyClassSum = 0;
  std::array<int64_t, kHistogramThresholds.size()> histogram{};
};

// Scratch of one frame's decoding, sized once per batch.
struct FrameScratch {
  std::vector<float> scores;
  std::vector<float> probabilities;
};

}  // namespace

// The position in the powerset table is the model's class index, so the order of the entries must
// match the model's outputs: class 0 is silence, 1 to 3 are single speakers, 4 to 6 pairs and 7
// all three. The table needs powersetSize entries because process indexes it up to that bound.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : signposter_(offline::kSignpostSubsystem, Signposter::pointsOfInterest),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      powerset_{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}} {}

// Runs one prediction on a silent window before the real batches. The result is dropped and a
// standard exception is only logged, so a failed warmup does not end the run; a model that is
// really unusable fails again in the first batch.
void OfflineSegmentationProcessor::performWarmup(const MLModel& model, int64_t samplesPerWindow) const {
  try {
    auto audio = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(samplesPerWindow),
                                                   {1, 1, samplesPerWindow}, float32);
    audio->resetData(0);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(audio)}});
    model.prediction(input);
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
  }
}

// Needs a positive step, since the window count divides by it. Cancellation is checked after the
// warmup, before each prediction and after each batch, so a stop request waits at most for the
// model call and decoding in progress.
SegmentationOutput OfflineSegmentationProcessor::process(const StreamingAudioSampleSource& audioSource,
                                                         const MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token token) const {
  const int64_t total = audioSource.sampleCount();
  if (total < 1) throw OfflineDiarizationError::noSpeechDetected();

  const int64_t windowSamples = std::max<int64_t>(0, config.samplesPerWindow());
  const int64_t step = config.samplesPerStep();
  const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
  const double windowDuration = config.segmentation.windowDurationSeconds;
  const float onset = config.segmentation.speechOnsetThreshold;

  // mask[s][j] = 1 when local speaker s belongs to class j.
  std::array<std::array<float, kClasses>, kSpeakers> mask{};
  // Inverts the class table into one row per speaker, so a speaker's activity is the dot product
  // of its row and the class probabilities. Speaker 0 gets ones at classes 1, 4, 5 and 7.
  for (std::size_t j = 0; j < kClasses; ++j) {
    for (int64_t speaker : powerset_[j]) mask[static_cast<std::size_t>(speaker)][j] = 1.0f;
  }
  // Holds the latest window apart from the model input, so the shift below also works across a
  // batch boundary, where the input buffer may change.
  std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
  // A negative value marks that no window has been read yet and forces a full read for the first
  // one.
  int64_t previousOffset = -1;
  Diagnostics diagnostics;

  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(windowSamples) +
                ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(total));

  performWarmup(segmentationModel, windowSamples);
  checkCancellation(token);

  // Overlapping windows shift the previous one and read only the new samples.
  const auto populateWindow = [&](float* destination, int64_t offset) {
    const auto length = static_cast<std::size_t>(windowSamples);
    // With a window of 10 and a step of 2, going from offset 2 to 4 moves samples 4 to 11 to the
    // front and reads two new ones from 4 + 10 - 2 = 12. The shift is valid only when the buffer
    // holds the window exactly one step earlier, hence the offset check.
    if (step < windowSamples && previousOffset >= 0 && offset - previousOffset == step) {
      const auto kept = static_cast<std::size_t>(windowSamples - step);
      std::memmove(window.data(), window.data() + step, kept * sizeof(float));
      // The tail is cleared before the read so that positions the source does not fill hold
      // silence instead of samples of the previous window.
      std::fill(window.begin() + static_cast<std::ptrdiff_t>(kept), window.end(), 0.0f);
      audioSource.copySamples(window.data() + kept, offset + windowSamples - step, step);
    } else {
      // Window offsets stay below the total, so at least one sample is available for a non-empty
      // window; the rest of a short window is zero.
      const int64_t available = std::min(windowSamples, total - offset);
      std::fill(window.begin() + available, window.end(), 0.0f);
      audioSource.copySamples(window.data(), offset, available);
    }
    previousOffset = offset;
    if (length > 0) std::memcpy(destination, window.data(), length * sizeof(float));
  };

  // Rounds up so that the last samples get a window too: 25 samples with a step of 10 give 2 + 1 =
  // 3 windows, at 0, 10 and 20.
  const int64_t windowCount = total / step + (total % step != 0 ? 1 : 0);
  if (windowCount < 1) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");

  SegmentationOutput output;
  output.numSpeakers = numLocalSpeakers;
  // Caps the memory reserved up front at 1,048,576 windows; longer recordings still work because
  // the vectors grow.
  const auto reserved = static_cast<std::size_t>(std::min<int64_t>(windowCount, 1 << 20));
  output.logProbs.reserve(reserved);
  output.speakerWeights.reserve(reserved);
  output.chunkOffsets.reserve(reserved);

  // Turns false for good once the handler answers stop. Decoding goes on, so the returned output
  // still holds the windows after that point.
  bool deliver = static_cast<bool>(chunkHandler);
  int64_t chunkIndex = 0;
  int64_t windowsProcessed = 0;
  double prepareSeconds = 0;
  double predictionSeconds = 0;
  int64_t frames = 0;
  FrameScratch scratch;

  for (int64_t batchStart = 0; batchStart < windowCount; batchStart += maxBatchSize) {
    // The last batch may be smaller: 70 windows run as 32, 32 and 6. The batch size is part of the
    // buffer name, so each input shape has its own pool entry.
    const int64_t batchSize = std::min(maxBatchSize, windowCount - batchStart);
    auto input = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(batchSize) + "_" + std::to_string(windowSamples),
        {batchSize, 1, windowSamples}, float32);

    const auto prepareStart = Clock::now();
    // Window i starts at i × strides[0]: rows are padded to 16 elements.
    const int64_t rowStride = input->strides()[0];
    float* data = input->float32Pointer();
    // Must run in ascending window order, because each fill shifts the samples left by the one
    // before.
    for (int64_t i = 0; i < batchSize; ++i) populateWindow(data + i * rowStride, (batchStart + i) * step);
    windowsProcessed += batchSize;
    prepareSeconds += secondsSince(prepareStart);

    const ZeroCopyDiarizerFeatureProvider provider({{"audio", MLFeatureValue(input)}});
    std::shared_ptr<MLFeatureProvider> prediction;
    {
      auto interval = signposter_.beginInterval("Segmentation Model Prediction");
      checkCancellation(token);
      const auto predictionStart = Clock::now();
      prediction = segmentationModel.prediction(provider);
      predictionSeconds += secondsSince(predictionStart);
    }

    const auto scores = scoresOutput(*prediction);
    const auto& shape = scores->shape();
    int64_t decoded = 0;
    int64_t classes = 0;
    if (shape.size() == 3) {
      decoded = shape[0];
      frames = shape[1];
      classes = shape[2];
    } else if (shape.size() == 2) {
      // A two-dimensional output has no batch axis and counts as one window, so the check below
      // accepts it only for a batch of one.
      decoded = 1;
      frames = shape[0];
      classes = shape[1];
    } else {
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
    }
    if (decoded != batchSize) {
      throw OfflineDiarizationError::processingFailed("Segmentation model returned " + std::to_string(decoded) +
                                                      " windows for a batch of " + std::to_string(batchSize));
    }
    if (classes > static_cast<int64_t>(kClasses)) {
      logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                    std::to_string(kClasses) + " powerset entries available");
    }
    const auto classCount = static_cast<std::size_t>(classes);
    // Classes beyond the table keep their log-probabilities but add nothing to speaker weights. A
    // model with 7 classes uses the first 7 entries, leaving out the one for all three speakers.
    const std::size_t tableClasses = std::min(classCount, kClasses);
    scratch.scores.resize(classCount);
    scratch.probabilities.resize(classCount);

    for (int64_t b = 0; b < batchSize; ++b) {
      const int64_t offset = (batchStart + b) * step;
      const double chunkOffset = static_cast<double>(offset) / sampleRate;
      output.chunkOffsets.push_back(chunkOffset);

      std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(frames));
      std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames));
      std::array<int64_t, kSpeakers> speakerFrames{};
      for (int64_t f = 0; f < frames; ++f) {
        float* x = scratch.scores.data();
        // The flat index counts whole windows, then frames, then classes: with 100 frames and 7
        // classes, frame 2 of window 1 starts at (100 + 2) × 7 = 714.
        offline::readFloats(*scores, static_cast<std::size_t>((b * frames + f) * classes), classCount, x);

        std::size_t winner = 0;
        float best = -FLT_MAX;
        for (std::size_t j = 0; j < classCount; ++j) {
          // The strict comparison gives a tie to the lower class and passes over NaN; if nothing
          // compares greater, class 0 stays the winner.
          if (x[j] > best) {
            best = x[j];
            winner = j;
          }
        }
        // Subtracting the log of the summed exponentials normalizes the scores so that the
        // probabilities add up to 1. Two classes scoring 0 give ln 2 ≈ 0.693, log-probabilities of
        // -0.693 and probabilities of 0.5.
        const float lse = VDSPOperations::logSumExp(std::span<const float>(x, classCount));
        auto& frameLogProbs = logProbs[static_cast<std::size_t>(f)];
        frameLogProbs.resize(classCount);
        float* p = scratch.probabilities.data();
        for (std::size_t j = 0; j < classCount; ++j) {
          frameLogProbs[j] = x[j] - lse;
          p[j] = std::exp(frameLogProbs[j]);
        }

        auto& frameWeights = weights[static_cast<std::size_t>(f)];
        frameWeights.resize(kSpeakers);
        for (std::size_t s = 0; s < kSpeakers; ++s) {
          float sum = 0;
          // A speaker's activity adds up the classes containing it: with class 1 at 0.5, class 4
          // at 0.2 and class 5 at 0.1, speaker 0 gets 0.8, speaker 1 gets 0.2 and speaker 2 gets
          // 0.1. The clamp absorbs rounding just above 1.
          for (std::size_t j = 0; j < tableClasses; ++j) sum += mask[s][j] * p[j];
          frameWeights[s] = std::clamp(sum, 0.0f, 1.0f);
          if (frameWeights[s] >= onset) ++speakerFrames[s];
        }

        if (winner < kClasses) ++diagnostics.winningCounts[winner];
        for (std::size_t j = 0; j < tableClasses; ++j) diagnostics.probabilitySums[j] += p[j];
        const float empty = classCount > 0 ? p[0] : 0.0f;
        if (std::clamp(1.0f - empty, 0.0f, 1.0f) >= onset) ++diagnostics.maskSpeechFrames;
        const std::size_t winningClass = std::min(winner, kClasses - 1);
        if (!powerset_[winningClass].empty()) {
          const float probability = winningClass < classCount ? p[winningClass] : 0.0f;
          ++diagnostics.speechCount;
          diagnostics.speechProbabilitySum += probability;
          diagnostics.speechProbabilityMin = std::min(diagnostics.speechProbabilityMin, probability);
          diagnostics.speechProbabilityMax = std::max(diagnostics.speechProbabilityMax, probability);
          diagnostics.emptyClassSum += empty;
          for (std::size_t t = 0; t < kHistogramThresholds.size(); ++t) {
            if (probability >= kHistogramThresholds[t]) ++diagnostics.histogram[t];
          }
        }
      }
      const double frameDuration = windowDuration / static_cast<double>(frames);

      if (deliver) {
        // The chunk receives copies of both tables, since they are moved into the output further
        // down; the handler call has to stay before those moves.
        deliver = chunkHandler(SegmentationChunk{chunkIndex, chunkOffset, frameDuration, logProbs, weights}) ==
                  SegmentationChunkContinuation::proceed;
      }
      if (chunkIndex == 0) {
        logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(speakerFrames[0]) + ", " +
                      std::to_string(speakerFrames[1]) + ", " + std::to_string(speakerFrames[2]) + "]");
      }
      output.logProbs.push_back(std::move(logProbs));
      output.speakerWeights.push_back(std::move(weights));
      ++chunkIndex;
    }
    checkCancellation(token);
  }

  output.numChunks = chunkIndex;
  // Taken from the last batch, as is the frame duration below: a 10 second window with 500 frames
  // gives 0.02 seconds per frame.
  output.numFrames = frames;
  output.frameDuration = windowDuration / static_cast<double>(frames);

  // Summary
  int64_t totalFrames = 0;
  for (int64_t count : diagnostics.winningCounts) totalFrames += count;
  if (totalFrames > 0) {
    const int64_t speechFrames = totalFrames - diagnostics.winningCounts[0];
    logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(speechFrames) +
                  " totalFrames=" + std::to_string(totalFrames) + " speechRatio=" +
                  formatted("%.3f", static_cast<double>(speechFrames) / static_cast<double>(totalFrames)) +
                  " avgNonSpeechProb=" +
                  formatted("%.3f", static_cast<double>(diagnostics.probabilitySums[0]) /
                                        static_cast<double>(totalFrames)));
  }
  const int64_t gridFrames = output.numFrames * output.numChunks;
  if (gridFrames >= 1) {
    // Counts frames of each window, so audio covered by several overlapping windows enters these
    // seconds once per window.
    const auto speech = static_cast<double>(diagnostics.maskSpeechFrames);
    logger_.debug("Segmentation mask speech frames = " + std::to_string(diagnostics.maskSpeechFrames) + " / " +
                  std::to_string(gridFrames) + " (ratio=" + formatted("%.3f", speech / static_cast<double>(gridFrames)) +
                  ", speechSeconds\u2248" + formatted("%.1f", speech * output.frameDuration) + "s)");
  }
  // Guards the divisions by the count and keeps the starting minimum and maximum out of the log.
  if (diagnostics.speechCount > 0) {
    const auto count = static_cast<double>(diagnostics.speechCount);
    logger_.debug("Winning speaker probability stats: count=" + std::to_string(diagnostics.speechCount) +
                  ", avg=" + formatted("%.3f", diagnostics.speechProbabilitySum / count) +
                  ", min=" + formatted("%.3f", diagnostics.speechProbabilityMin) +
                  ", max=" + formatted("%.3f", diagnostics.speechProbabilityMax));
    std::string distribution = "Winning probability distribution ";
    for (std::size_t t = 0; t < kHistogramThresholds.size(); ++t) {
      if (t > 0) distribution += ", ";
      distribution += "\u2265" + formatted("%.3f", kHistogramThresholds[t]) + ":" +
                      std::to_string(diagnostics.histogram[t]);
    }
    logger_.debug(distribution);
    logger_.debug("Empty-class probability on speech frames: avg=" +
                  formatted("%.3f", diagnostics.emptyClassSum / count));
  }
  if (windowsProcessed > 0) {
    const double prepareMs = prepareSeconds * 1000;
    const double predictionMs = predictionSeconds * 1000;
    const auto windows = static_cast<double>(windowsProcessed);
    const std::string line = "Segmentation timings: windows=" + std::to_string(windowsProcessed) +
                             " prepareTotal=" + formatted("%.2f", prepareMs) +
                             "ms (perWindow=" + formatted("%.4f", prepareMs / windows) +
                             "ms) predictionTotal=" + formatted("%.2f", predictionMs) +
                             "ms (perWindow=" + formatted("%.4f", predictionMs / windows) + "ms)";
    logger_.debug(line);
    offline::emitProfilingLine(line, profilingLogger());
  }
  return output;
}

}  // namespace sonmark
