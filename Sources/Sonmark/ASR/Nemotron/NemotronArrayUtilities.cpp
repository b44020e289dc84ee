/*
 * Makes input arrays for the recogniser's models and copies frames out of their outputs. The frame
 * copies check rank and range first, then read float32 data through the strides by pointer, while
 * other types go through elementAt, which converts them. Small helpers raise the ASRError that
 * names the output at fault. adoptOutput differs in that it takes over the model's array itself
 * instead of copying it.
 */
#include "Sonmark/ASR/Nemotron/NemotronArrayUtilities.h"

#include <algorithm>
#include <cstring>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/LogitArgMax.h"

namespace sonmark::NemotronArrays {
namespace {

[[noreturn]] void tooSmall(const std::string& name, const std::string& problem) {
  throw ASRError::processingFailed("Model output \"" + name + "\" " + problem);
}

void requireRank3(const MLMultiArray& array, const std::string& name) {
  if (array.shape().size() != 3) tooSmall(name, "has shape " + MLMultiArray::shapeDescription(array.shape()));
}

// Element [0, row, column] of a rank-3 array as a float.
float elementAt(const MLMultiArray& array, int64_t row, int64_t column) {
  // The leading index is 0 and adds nothing, so its stride is left out.
  const std::size_t offset =
      static_cast<std::size_t>(row * array.strides()[1] + column * array.strides()[2]);
  if (array.dataType() == MLMultiArrayDataType::float32) return array.float32Pointer()[offset];
  // Other element types go through the linear index, which converts them.
  return array.floatAt(static_cast<std::size_t>(row * array.shape()[2] + column));
}

}  // namespace

std::shared_ptr<MLMultiArray> createAudioArray(std::span<const float> samples) {
  auto array = MLMultiArray::make({1, static_cast<int64_t>(samples.size())}, MLMultiArrayDataType::float32);
  // An empty span may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (!samples.empty()) std::memcpy(array->float32Pointer(), samples.data(), samples.size_bytes());
  return array;
}

std::shared_ptr<MLMultiArray> createLengthArray(int64_t value) {
  auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  // The value is narrowed to 32 bits, so it has to fit there.
  array->int32Pointer()[0] = static_cast<int32_t>(value);
  return array;
}

void adoptOutput(const MLFeatureProvider& output, const char* name, std::shared_ptr<MLMultiArray>& state) {
  // Without such an output the previous cache stays in use for the next chunk.
  if (auto array = output.multiArray(name)) state = std::move(array);
}

std::shared_ptr<MLMultiArray> createPaddedAudioArray(std::span<const float> samples, int64_t count) {
  auto array = MLMultiArray::make({1, count}, MLMultiArrayDataType::float32);
  // A negative count is raised to 0 before the cast, which would turn -1 into a huge size.
  const auto copied = std::min<std::size_t>(samples.size(), static_cast<std::size_t>(std::max<int64_t>(count, 0)));
  if (copied > 0) std::memcpy(array->float32Pointer(), samples.data(), copied * sizeof(float));
  return array;
}

int64_t validEncoderFrameCount(const MLFeatureProvider& outputs, const MLMultiArray& encoded) {
  // An array of lower rank counts as having no frames rather than failing.
  const int64_t frames = encoded.shape().size() >= 3 ? encoded.shape()[2] : 0;
  const auto length = outputs.multiArray("encoded_len");
  if (length == nullptr || length->count() == 0) return frames;
  // With 12 frames in the array, a length of 14 gives 12 and -1 gives 0.
  return std::clamp<int64_t>(length->int32At(0), 0, frames);
}

std::map<std::string, std::shared_ptr<MLMultiArray>> makeOutputBackings(const MLModel& model) {
  std::map<std::string, std::shared_ptr<MLMultiArray>> backings;
  for (const auto& output : model.description().outputs) {
    // Outputs skipped here get no backing and are absent from the map.
    if (output.type != MLFeatureType::multiArray || !output.multiArrayConstraint) continue;
    backings[output.name] =
        MLMultiArray::make(output.multiArrayConstraint->shape, output.multiArrayConstraint->dataType);
  }
  return backings;
}

void copyEncoderStep(const MLMultiArray& encoded, int64_t timeIndex, MLMultiArray& target, const std::string& name) {
  requireRank3(encoded, name);
  const int64_t hidden = encoded.shape()[1];
  if (timeIndex < 0 || timeIndex >= encoded.shape()[2]) {
    tooSmall(name, "has " + std::to_string(encoded.shape()[2]) + " frames, frame " + std::to_string(timeIndex) +
                       " was asked for");
  }
  // The step is written to consecutive elements whatever the target's strides, so the span of its
  // storage is what counts, not its shape.
  if (target.storageSpan() < static_cast<std::size_t>(hidden) || target.dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Encoder step backing is too small");
  }
  float* out = target.float32Pointer();
  const int64_t rowStride = encoded.strides()[1];
  const int64_t timeStride = encoded.strides()[2];
  if (encoded.dataType() == MLMultiArrayDataType::float32) {
    // In a contiguous [1, 4, 3] array the strides are 12, 3 and 1, so frame 2 is read at offsets
    // 2, 5, 8 and 11.
    const float* in = encoded.float32Pointer() + timeIndex * timeStride;
    for (int64_t i = 0; i < hidden; ++i) out[i] = in[i * rowStride];
  } else {
    for (int64_t i = 0; i < hidden; ++i) out[i] = elementAt(encoded, i, timeIndex);
  }
}

std::shared_ptr<MLMultiArray> extractEncoderStep(const MLMultiArray& encoded, int64_t timeIndex,
                                                 const std::string& name) {
  // copyEncoderStep checks the rank again, but shape()[1] is read before that call. The range of
  // timeIndex is left to it.
  requireRank3(encoded, name);
  auto step = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
  copyEncoderStep(encoded, timeIndex, *step, name);
  return step;
}

std::shared_ptr<MLMultiArray> sliceDecoderOutput(const MLMultiArray& output, const std::string& name) {
  requireRank3(output, name);
  if (output.shape()[2] < 1) tooSmall(name, "has no frames");
  const int64_t hidden = output.shape()[1];
  auto slice = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
  float* out = slice->float32Pointer();
  for (int64_t i = 0; i < hidden; ++i) out[i] = elementAt(output, i, 0);
  return slice;
}

int64_t argMax(const MLMultiArray& logits) {
  const std::size_t count = logits.count();
  // argMaxOfFirst reads element 0 whatever the count, so an empty array has to be stopped here.
  if (count == 0) throw ASRError::processingFailed("Joint output \"logits\" is empty");
  return static_cast<int64_t>(argMaxOfFirst(logits, count));
}

// Another rank gives 0, which makes copyMelFrames return at once when the result is used as its
// count.
int64_t melFrameCount(const MLMultiArray& mel) { return mel.shape().size() == 3 ? mel.shape()[2] : 0; }

void requireMelBins(const MLMultiArray& mel, int64_t melFeatures, const std::string& name) {
  requireRank3(mel, name);
  // More bins than configured are accepted; copyMelFrames reads the first melFeatures of them.
  if (mel.shape()[1] < melFeatures) {
    tooSmall(name, "has " + std::to_string(mel.shape()[1]) + " mel bins, fewer than the configured " +
                       std::to_string(melFeatures));
  }
}

void copyMelFrames(const MLMultiArray& source, int64_t sourceStart, MLMultiArray& target, int64_t targetStart,
                   int64_t count, int64_t melFeatures, const std::string& name) {
  // Nothing to copy is no error, and neither array is checked then. This covers an input whose
  // length the cached frames already fill.
  if (count <= 0) return;
  requireMelBins(source, melFeatures, name);
  if (sourceStart < 0 || sourceStart + count > source.shape()[2]) {
    tooSmall(name, "has " + std::to_string(source.shape()[2]) + " frames, fewer than the " +
                       std::to_string(sourceStart + count) + " to copy");
  }
  // The target is always an array this recogniser made; a mismatch is a fault of ours.
  if (target.shape().size() != 3 || target.shape()[1] < melFeatures || targetStart < 0 ||
      targetStart + count > target.shape()[2] || target.dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Mel input " + MLMultiArray::shapeDescription(target.shape()) +
                                     " has no room for " + std::to_string(count) + " frames at " +
                                     std::to_string(targetStart));
  }
  float* out = target.float32Pointer();
  const int64_t outRow = target.strides()[1];
  const int64_t outColumn = target.strides()[2];
  if (source.dataType() == MLMultiArrayDataType::float32) {
    const float* in = source.float32Pointer();
    const int64_t inRow = source.strides()[1];
    const int64_t inColumn = source.strides()[2];
    for (int64_t f = 0; f < melFeatures; ++f) {
      const float* from = in + f * inRow + sourceStart * inColumn;
      float* to = out + f * outRow + targetStart * outColumn;
      // Frames of one bin can be copied as a block when they are adjacent in both arrays. Bins go
      // one by one, as the two row strides may differ.
      if (inColumn == 1 && outColumn == 1) {
        std::memcpy(to, from, static_cast<std::size_t>(count) * sizeof(float));
      } else {
        for (int64_t t = 0; t < count; ++t) to[t * outColumn] = from[t * inColumn];
      }
    }
    return;
  }
  for (int64_t f = 0; f < melFeatures; ++f) {
    for (int64_t t = 0; t < count; ++t) {
      out[f * outRow + (targetStart + t) * outColumn] = elementAt(source, f, sourceStart + t);
    }
  }
}

}  // namespace sonmark::NemotronArrays
