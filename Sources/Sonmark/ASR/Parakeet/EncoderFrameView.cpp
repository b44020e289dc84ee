/*
 * Presents a rank-3 encoder output as numbered frames, whichever of the last two axes holds time.
 * The constructor settles the axis order, the strides and the usable frame count, and throws if
 * the array's shape, type or strides do not fit. Later reads then need only an index check, a few
 * range checks and pointer arithmetic from one base pointer.
 */
#include "Sonmark/ASR/Parakeet/EncoderFrameView.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Sonmark/ASR/ASRTypes.h"

namespace sonmark {

namespace {

bool fitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

EncoderFrameView::EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, int64_t validLength,
                                   int64_t expectedHiddenSize)
    : array_(std::move(encoderOutput)), hiddenSize_(expectedHiddenSize) {
  if (!array_) throw ASRError::processingFailed("Invalid encoder output shape: []");
  const auto& shape = array_->shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid encoder output shape: " + MLMultiArray::shapeDescription(shape));
  }
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // The middle axis is tested first, so when both axes equal the hidden size the array is read as
  // [1, H, T].
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis_ = 1;
    timeAxis_ = 2;
  } else if (shape[2] == expectedHiddenSize) {
    timeAxis_ = 1;
    hiddenAxis_ = 2;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + MLMultiArray::shapeDescription(shape) +
                                     ", expected " + std::to_string(expectedHiddenSize));
  }
  const auto& strides = array_->strides();
  timeStride_ = strides[static_cast<std::size_t>(timeAxis_)];
  hiddenStride_ = strides[static_cast<std::size_t>(hiddenAxis_)];
  // The time axis can be longer than the valid audio, so the smaller number wins: 188 frames with
  // a valid length of 75 give 75. A zero or negative valid length ends in the throw below.
  count_ = std::min(shape[static_cast<std::size_t>(timeAxis_)], validLength);
  if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (array_->dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed(std::string("Unsupported encoder output type: ") +
                                     dataTypeName(array_->dataType()));
  }
  // Negative strides are not produced by any encoder; refusing them keeps every read inside
  // the array's storage.
  if (timeStride_ < 0 || hiddenStride_ < 0) {
    throw ASRError::processingFailed("Invalid encoder output strides: " + MLMultiArray::shapeDescription(strides));
  }
  timeBaseOffset_ = 0;
  basePointer_ = static_cast<const float*>(array_->dataPointer());
}

// Strides count floats, not bytes. For a packed [1, 4, 3] array with H = 4 the strides are [12, 3,
// 1], so frame 2 starts at element 2 and gathers elements 2, 5, 8 and 11.
void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
  if (index < 0 || index >= count_) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  const float* source = basePointer_ + (index * timeStride_ + timeBaseOffset_);
  if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
  // Only when both sides are contiguous can the frame move as one block; memmove also tolerates
  // overlapping ranges.
  if (hiddenStride_ == 1 && destinationStride == 1) {
    if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
    return;
  }
  for (int64_t i = 0; i < hiddenSize_; ++i) destination[i * destinationStride] = source[i * hiddenStride_];
}

}  // namespace sonmark
