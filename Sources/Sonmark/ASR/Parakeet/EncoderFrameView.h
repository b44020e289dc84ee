#pragma once

#include <cstdint>
#include <memory>

#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

// Reads single frames out of a rank-3 encoder output, [1, H, T] or [1, T, H], through its
// strides, without copying the whole array. Keeps the array alive; it must not change while
// the view is used.
class EncoderFrameView {
 public:
  // Throws ASRError.processingFailed when the array does not fit.
  EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, int64_t validLength, int64_t expectedHiddenSize);

  // Copies the `hiddenSize` floats of frame `index` to `destination`, one every
  // `destinationStride` elements. Throws ASRError.processingFailed for an index out of range.
  void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

  int64_t hiddenSize() const { return hiddenSize_; }
  int64_t count() const { return count_; }
  int timeAxis() const { return timeAxis_; }
  int hiddenAxis() const { return hiddenAxis_; }
  int64_t timeStride() const { return timeStride_; }
  int64_t hiddenStride() const { return hiddenStride_; }
  int64_t timeBaseOffset() const { return timeBaseOffset_; }
  const std::shared_ptr<MLMultiArray>& array() const { return array_; }

 private:
  std::shared_ptr<MLMultiArray> array_;
  int64_t hiddenSize_ = 0;
  int64_t count_ = 0;
  int timeAxis_ = 2;
  int hiddenAxis_ = 1;
  int64_t timeStride_ = 0;
  int64_t hiddenStride_ = 0;
  int64_t timeBaseOffset_ = 0;
  const float* basePointer_ = nullptr;
};

}  // namespace sonmark
