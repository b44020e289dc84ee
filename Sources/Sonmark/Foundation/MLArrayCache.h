#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

// A pool of multi-arrays keyed by shape and element type, reused last in, first out, so model
// calls do not allocate new arrays each time. Runs one operation at a time.
class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;

    bool operator==(const CacheKey&) const = default;
    bool operator<(const CacheKey& other) const;
    std::size_t hash() const;
  };

  MLArrayCache() = default;

  // A pooled array of the key, or a new aligned array (not zero-filled). Throws the
  // PlatformException of ANEOptimizer::createANEAlignedArray.
  std::shared_ptr<MLMultiArray> getArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);
  // A float16 array of the shape holding the values converted (fewer values leave the rest 0).
  std::shared_ptr<MLMultiArray> getFloat16Array(const std::vector<int64_t>& shape, std::span<const float> values);
  // Pools the array (float32 arrays zero-filled) unless its key is at the per-key limit.
  void returnArray(std::shared_ptr<MLMultiArray> array);
  // Replaces each key's list by min(5, 100 / N) new arrays; failures are logged.
  void prewarm(const std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>>& shapes);
  void clear();

  int64_t maxCacheSize() const { return maxCacheSize_; }
  // Inspection: the number of keys, and the arrays pooled under a key.
  std::size_t keyCount() const;
  std::size_t pooledCount(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) const;

 private:
  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>> cache_;
  const int64_t maxCacheSize_ = 100;
  AppLogger logger_{"MLArrayCache"};
};

// The process-wide pool, made on first use and kept until the process ends.
MLArrayCache& sharedMLArrayCache();

}  // namespace sonmark
