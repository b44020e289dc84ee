/*
 * Creates aligned model arrays, keeps some of them in a pool under string keys, and copies floats
 * into them. The two pooled getters take the lock and share storeNewBuffer, which allocates and
 * replaces the entry; the other creation calls and the copy touch no shared state. The lock guards
 * the map only, not the contents of the arrays handed out.
 */
#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"

#include <algorithm>
#include <cstring>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"

namespace sonmark {

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                                     MLMultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const std::exception&) {
    // The cause of the failure is dropped here; callers see a single error kind.
    throw DiarizerError::memoryAllocationFailed();
  }
}

// The caller must hold bufferLock_, which is not recursive and so is not taken here. Allocation
// comes before the assignment, so when it throws, the old entry stays in the pool. A replaced
// buffer lives on while someone still holds it.
std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::storeNewBuffer(const std::string& key,
                                                                 const std::vector<int64_t>& shape,
                                                                 MLMultiArrayDataType dataType) {
  auto buffer = createAlignedArray(shape, dataType);
  bufferPool_[key] = buffer;
  return buffer;
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                  const std::vector<int64_t>& shape,
                                                                  MLMultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto found = bufferPool_.find(key);
  // Shape and type must both match exactly; a larger buffer is not reused for a smaller request.
  if (found != bufferPool_.end() && found->second->shape() == shape && found->second->dataType() == dataType) {
    return found->second;
  }
  return storeNewBuffer(key, shape, dataType);
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::initializePooledBuffer(const std::string& key,
                                                                         const std::vector<int64_t>& shape,
                                                                         MLMultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  return storeNewBuffer(key, shape, dataType);
}

// Drops the pool's references only; arrays still held by callers stay valid.
void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                     const std::vector<int64_t>& shape,
                                                                     int64_t offset) {
  // A negative offset must be refused before the cast below, which would turn it into a huge
  // unsigned number.
  if (source == nullptr || offset < 0) throw DiarizerError::invalidArrayBounds();
  try {
    return ANEOptimizer::createZeroCopyView(source, shape, static_cast<std::size_t>(offset));
  } catch (const PlatformException& error) {
    // Only errors of the optimizer's own domain become invalidArrayBounds; others pass through
    // unchanged.
    if (error.error().domain == ANEOptimizer::errorDomain) throw DiarizerError::invalidArrayBounds();
    throw;
  }
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> from, MLMultiArray& to, int64_t offset, bool pad) {
  if (to.dataType() != MLMultiArrayDataType::float32) return;
  // The run is dense through the data pointer; an array whose strides overlap (span below its
  // count) is never written past its storage.
  const std::size_t capacity = std::min(to.count(), to.storageSpan());
  // An offset equal to the capacity passes, and then nothing is copied or padded.
  if (offset < 0 || static_cast<std::size_t>(offset) > capacity) return;
  const auto start = static_cast<std::size_t>(offset);
  // With capacity 10 and offset 4, eight floats are cut to six. Three floats fill elements 4 to 6,
  // and padding zeroes 7 to 9; elements 0 to 3 are never touched.
  const std::size_t n = std::min(capacity - start, from.size());
  float* destination = static_cast<float*>(to.dataPointer());
  // memmove allows the source to overlap the destination. The test keeps an empty span's possibly
  // null pointer out of the call.
  if (n > 0) std::memmove(destination + start, from.data(), n * sizeof(float));
  if (pad) std::fill(destination + start + n, destination + capacity, 0.0f);
}

}  // namespace sonmark
