/*
 * Finds the index of the largest logit in one pass, with a direct loop for contiguous float32
 * data.
 */
#include "Sonmark/ASR/LogitArgMax.h"

namespace sonmark {

std::size_t argMaxOfFirst(const MLMultiArray& logits, std::size_t count) {
  std::size_t best = 0;
  if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
    const float* values = logits.float32Pointer();
    // Element 0 is read whatever the count. A NaN there stays the answer, as nothing compares
    // greater; a later NaN is passed over.
    float bestValue = values[0];
    for (std::size_t i = 1; i < count; ++i) {
      if (values[i] > bestValue) {
        bestValue = values[i];
        best = i;
      }
    }
    return best;
  }
  float bestValue = logits.floatAt(0);
  for (std::size_t i = 1; i < count; ++i) {
    const float value = logits.floatAt(i);
    if (value > bestValue) {
      bestValue = value;
      best = i;
    }
  }
  return best;
}

}  // namespace sonmark
