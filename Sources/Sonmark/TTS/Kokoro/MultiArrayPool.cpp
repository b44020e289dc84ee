/*
 * Keeps idle arrays for reuse, so a repeated shape need not be allocated again. rent takes an
 * array out of storage_ or makes one, recycle puts it back under a key read from the array itself,
 * and preallocate stocks a key ahead of use. mutex_ guards only the map; creating and clearing
 * arrays happens outside it.
 */
#include "Sonmark/TTS/Kokoro/MultiArrayPool.h"

#include <cstring>

namespace sonmark {

void MultiArrayPool::zero(MLMultiArray& array) {
  if (array.count() == 0) return;
  // One memset over count() elements is right only without stride gaps; other layouts go through
  // resetData.
  if (array.isContiguous()) {
    std::memset(array.dataPointer(), 0, array.count() * elementByteSize(array.dataType()));
  } else {
    array.resetData(0);
  }
}

std::shared_ptr<MLMultiArray> MultiArrayPool::rent(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                                                   bool zeroFill) {
  std::shared_ptr<MLMultiArray> array;
  {
    std::lock_guard lock(mutex_);
    auto found = storage_.find(MultiArrayKey(dataType, shape));
    if (found != storage_.end() && !found->second.empty()) {
      array = std::move(found->second.back());
      found->second.pop_back();
    }
  }
  if (!array) {
    array = MLMultiArray::make(shape, dataType, contiguousStrides(shape), 64, zeroFill);
  } else if (zeroFill) {
    // A reused array may still hold what its last renter wrote.
    zero(*array);
  }
  return array;
}

void MultiArrayPool::recycle(std::shared_ptr<MLMultiArray> array, bool zeroFill) {
  if (!array) return;
  if (zeroFill) zero(*array);
  // Must be built before array is moved from below.
  MultiArrayKey key(array->dataType(), array->shape());
  std::lock_guard lock(mutex_);
  storage_[std::move(key)].push_back(std::move(array));
}

void MultiArrayPool::preallocate(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType, std::size_t count,
                                 bool zeroFill) {
  if (count < 1) return;
  const MultiArrayKey key(dataType, shape);
  // idleCount locks mutex_ itself and std::mutex is not recursive, so this call has to come before
  // the lock below. With 2 held and a count of 5, the loop makes 3.
  const std::size_t held = idleCount(key);
  if (held >= count) return;
  std::vector<std::shared_ptr<MLMultiArray>> made;
  for (std::size_t i = held; i < count; ++i) {
    made.push_back(MLMultiArray::make(shape, dataType, contiguousStrides(shape), 64, zeroFill));
  }
  std::lock_guard lock(mutex_);
  auto& list = storage_[key];
  for (auto& array : made) list.push_back(std::move(array));
}

std::size_t MultiArrayPool::idleCount(const MultiArrayKey& key) const {
  std::lock_guard lock(mutex_);
  const auto found = storage_.find(key);
  return found == storage_.end() ? 0 : found->second.size();
}

}  // namespace sonmark
