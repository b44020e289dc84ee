#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

// Hands out 64-byte-aligned model inputs with rows padded to 16 elements, keeps named reusable
// ones, and builds views into them without copying. Each pipeline object owns its own pool.
// Failures are DiarizerError. Before a prediction, callers touch their inputs with
// ANEOptimizer::prefetchToNeuralEngine.
class ANEMemoryOptimizer {
 public:
  static constexpr std::size_t aneAlignment = 64;
  static constexpr std::size_t aneTileSize = 16;

  ANEMemoryOptimizer() = default;
  ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
  ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

  // A new zero-filled aligned array; memoryAllocationFailed whatever went wrong.
  std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);

  // The buffer stored under the key when its shape and type match, contents as its last user left
  // them; otherwise a new zero-filled one that replaces it. Two users of one key must not overlap.
  std::shared_ptr<MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                MLMultiArrayDataType dataType);
  // Always a new zero-filled buffer under the key.
  std::shared_ptr<MLMultiArray> initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                       MLMultiArrayDataType dataType);
  void clearBufferPool();

  // A view `offset` elements into the source (read as densely packed), with the padded strides of
  // `shape`; it keeps the source alive. invalidArrayBounds unless offset >= 0, offset plus the
  // view's element count fits the source's, and the view's padded span fits the source's storage.
  std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                   const std::vector<int64_t>& shape, int64_t offset);

  // Copies min(count - offset, from.size()) floats into `to` as one dense run from element
  // `offset` on (row padding is not skipped); with `pad` the rest of the array is zeroed.
  // Does nothing for a non-float32 destination or an offset outside [0, count].
  static void optimizedCopy(std::span<const float> from, MLMultiArray& to, int64_t offset, bool pad);

 private:
  std::shared_ptr<MLMultiArray> storeNewBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                               MLMultiArrayDataType dataType);

  std::mutex bufferLock_;
  std::map<std::string, std::shared_ptr<MLMultiArray>> bufferPool_;
};

}  // namespace sonmark
