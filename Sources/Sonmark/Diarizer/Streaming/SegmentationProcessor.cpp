/*
 * Turns a chunk of audio into per-frame on/off activity for three local speakers. getSegments()
 * copies the samples into a fresh model input, runs the prediction, checks the output shape and
 * picks the best-scoring class of each frame, which powersetSpeakers() translates into speakers.
 * powersetConversion() applies the same decoding to scores already held in nested vectors, without
 * a model.
 */
#include "Sonmark/Diarizer/Streaming/SegmentationProcessor.h"

#include <algorithm>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"

namespace sonmark {

// The position in this table is the model's class number, so the order must not change: class 5,
// for example, means speakers 0 and 2 together. The table is built once and shared by reference.
const std::vector<std::vector<int>>& SegmentationProcessor::powersetSpeakers() {
  static const std::vector<std::vector<int>> classes = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};
  return classes;
}

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const MLModel& segmentationModel, int64_t chunkSize) {
  auto audio = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
  // The clamp to 0 keeps a negative chunkSize from becoming a huge unsigned count. With chunkSize
  // 160000 and 100000 samples, n is 100000 and the last 60000 values stay zero.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max<int64_t>(chunkSize, 0)), audioChunk.size());
  // The array is fresh and zero-filled: what follows the samples is the padding.
  ANEMemoryOptimizer::optimizedCopy(audioChunk.first(n), *audio, 0, false);

  const ZeroCopyDiarizerFeatureProvider input(std::map<std::string, MLFeatureValue>{{"audio", MLFeatureValue(audio)}});
  ANEOptimizer::prefetchToNeuralEngine(*audio);
  auto output = segmentationModel.prediction(input);

  const auto segments = output->multiArray("segments");
  if (segments == nullptr) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  const auto& shape = segments->shape();
  // The limit on the last dimension keeps the winning class inside the seven-entry table. Fewer
  // classes are accepted, and then only the first table entries can win.
  if (shape.size() != 3 || shape[2] > numClasses) {
    throw DiarizerError::processingFailed("Segmentation output \"segments\" has shape " +
                                          MLMultiArray::shapeDescription(shape) + "; expected [1, frames, 7]");
  }
  const auto batches = static_cast<std::size_t>(shape[0]);
  const auto frames = static_cast<std::size_t>(shape[1]);
  const auto classes = static_cast<std::size_t>(shape[2]);

  // Decoded straight from the output, by logical element through the strides (converting float16
  // or double scores) unless it is dense float32.
  const bool dense = segments->dataType() == MLMultiArrayDataType::float32 && segments->isContiguous();
  // Stays null when the output is not dense float32; score() then never touches it and reads
  // through floatAt.
  const float* data = dense ? segments->float32Pointer() : nullptr;
  const auto score = [&](std::size_t index) { return dense ? data[index] : segments->floatAt(index); };
  const auto& speakersOf = powersetSpeakers();
  BinarizedSegments decoded(batches, std::vector<std::vector<float>>(frames, std::vector<float>(numSpeakers, 0.0f)));
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t f = 0; f < frames; ++f) {
      // Flat index of the frame's first score: with 7 classes, frame 2 of batch 0 covers indexes
      // 14 to 20.
      const std::size_t row = (b * frames + f) * classes;
      std::size_t best = 0;
      for (std::size_t c = 1; c < classes; ++c) {
        if (score(row + c) > score(row + best)) best = c;
      }
      // Overlapping speech sets two flags: class 4 gives {1, 1, 0}. Class 0 has no speakers and
      // leaves the frame at zeros.
      for (int speaker : speakersOf[best]) decoded[b][f][static_cast<std::size_t>(speaker)] = 1.0f;
    }
  }
  return Result{std::move(decoded), std::move(output)};
}

BinarizedSegments SegmentationProcessor::powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores) {
  const auto& speakersOf = powersetSpeakers();
  BinarizedSegments result;
  result.reserve(scores.size());
  for (const auto& batch : scores) {
    std::vector<std::vector<float>> frames;
    frames.reserve(batch.size());
    for (const auto& row : batch) {
      std::size_t best = 0;
      // The second bound ignores columns beyond the table, where getSegments() would throw. An
      // empty row skips the loop and decodes as class 0, silence.
      for (std::size_t c = 1; c < row.size() && c < speakersOf.size(); ++c) {
        if (row[c] > row[best]) best = c;
      }
      std::vector<float> active(numSpeakers, 0.0f);
      for (int speaker : speakersOf[best]) active[static_cast<std::size_t>(speaker)] = 1.0f;
      frames.push_back(std::move(active));
    }
    result.push_back(std::move(frames));
  }
  return result;
}

}  // namespace sonmark
