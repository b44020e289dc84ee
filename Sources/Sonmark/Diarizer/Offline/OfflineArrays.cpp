/*
 * Reads model array elements into a float buffer owned by the caller, picking the copy method from
 * the array's type and layout.
 */
#include "Sonmark/Diarizer/Offline/OfflineArrays.h"

#include <cstring>

namespace sonmark::offline {

void readFloats(const MLMultiArray& array, std::size_t start, std::size_t count, float* destination) {
  // With nothing to read, neither pointer is touched.
  if (count == 0) return;
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(destination, array.float32Pointer() + start, count * sizeof(float));
    return;
  }
  for (std::size_t i = 0; i < count; ++i) destination[i] = array.floatAt(start + i);
}

}  // namespace sonmark::offline
