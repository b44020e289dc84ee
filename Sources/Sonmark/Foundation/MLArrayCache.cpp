/*
 * Keeps returned arrays for reuse, in one list per shape and element type. getArray takes from a
 * list or allocates, returnArray puts back under a shared budget, and prewarm fills lists ahead of
 * time. One mutex guards the map, while getArray and prewarm allocate outside it so that a slow
 * allocation does not block other callers.
 */
#include "Sonmark/Foundation/MLArrayCache.h"

#include <algorithm>

#include "Sonmark/Foundation/ANEMemoryUtils.h"

namespace sonmark {

namespace {
// The pool's budget, shared out between its keys.
constexpr int64_t kBudget = 100;
}  // namespace

// Shape first, then element type, so two keys are equivalent exactly when both parts match, as the
// map requires.
bool MLArrayCache::CacheKey::operator<(const CacheKey& other) const {
  if (shape != other.shape) return shape < other.shape;
  return static_cast<int32_t>(dataType) < static_cast<int32_t>(other.dataType);
}

std::size_t MLArrayCache::CacheKey::hash() const {
  std::size_t seed = 0;
  const auto combine = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  combine(shape.size());
  for (int64_t d : shape) combine(std::hash<int64_t>{}(d));
  combine(std::hash<int32_t>{}(static_cast<int32_t>(dataType)));
  return seed;
}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
      auto array = std::move(it->second.back());
      // The caller now owns the array and the pool keeps no reference. An emptied list keeps its
      // key, which still counts when returnArray divides the budget.
      it->second.pop_back();
      return array;
    }
  }
  return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

std::shared_ptr<MLMultiArray> MLArrayCache::getFloat16Array(const std::vector<int64_t>& shape,
                                                            std::span<const float> values) {
  auto array = getArray(shape, MLMultiArrayDataType::float16);
  // A pooled float16 array still holds its last user's data, because returnArray clears only
  // float32 ones. Values beyond the array's size are ignored.
  array->resetData(0);
  const std::size_t n = std::min(values.size(), array->count());
  for (std::size_t i = 0; i < n; ++i) array->setFloat(i, values[i]);
  return array;
}

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
  if (!array) return;
  CacheKey key{array->shape(), array->dataType()};
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  const std::size_t listSize = it == cache_.end() ? 0 : it->second.size();
  // Uses the number of keys before this array's own key is added: 3 keys allow 100 / 3 = 33 arrays
  // each, and more than 100 keys allow none. Lists already longer than a shrunken limit are not
  // trimmed.
  const int64_t limit = kBudget / std::max<int64_t>(1, static_cast<int64_t>(cache_.size()));
  if (static_cast<int64_t>(listSize) >= limit) return;  // dropped
  if (array->dataType() == MLMultiArrayDataType::float32) array->resetData(0);
  const bool logging = [] {
    auto sink = AppLogger::sink();
    return sink && sink->isEnabled(LogSink::Type::debug);
  }();
  // Built before the array is moved into the list, and only when debug output is on.
  std::string shapeText = logging ? MLMultiArray::shapeDescription(array->shape()) : std::string();
  if (it == cache_.end()) it = cache_.emplace(std::move(key), std::vector<std::shared_ptr<MLMultiArray>>{}).first;
  it->second.push_back(std::move(array));
  if (logging) logger_.debug("Returned array to cache for shape: " + shapeText);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>>& shapes) {
  const std::size_t n = shapes.size();
  logger_.info("Pre-warming cache with " + std::to_string(n) + " shapes");
  if (n == 0) return;
  // 10 shapes get 5 arrays each, 40 get 2, and more than 100 get 0.
  const std::size_t k = std::min<std::size_t>(5, static_cast<std::size_t>(kBudget) / n);
  for (const auto& [shape, dataType] : shapes) {
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    try {
      for (std::size_t i = 0; i < k; ++i) arrays.push_back(ANEOptimizer::createANEAlignedArray(shape, dataType));
    } catch (const std::exception& error) {
      logger_.error("Failed to pre-warm shape " + MLMultiArray::shapeDescription(shape) + ": " + error.what());
      // Arrays already made for this shape are released, and its existing list stays as it was.
      continue;
    }
    // Declared outside the locked block, so the old arrays are released after the mutex is free.
    std::vector<std::shared_ptr<MLMultiArray>> replaced;
    {
      std::lock_guard lock(mutex_);
      auto& list = cache_[CacheKey{shape, dataType}];
      replaced.swap(list);
      list = std::move(arrays);
    }
  }
}

void MLArrayCache::clear() {
  std::map<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>> dropped;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short; the arrays are released after it ends.
    dropped.swap(cache_);
  }
  dropped.clear();
  logger_.info("Cache cleared");
}

std::size_t MLArrayCache::keyCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

std::size_t MLArrayCache::pooledCount(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) const {
  std::lock_guard lock(mutex_);
  // find, unlike operator[], adds no key, so asking does not change the per-key limit.
  auto it = cache_.find(CacheKey{shape, dataType});
  return it == cache_.end() ? 0 : it->second.size();
}

MLArrayCache& sharedMLArrayCache() {
  // Never destroyed: arrays may be returned from other static destructors at exit.
  static MLArrayCache* cache = new MLArrayCache();
  return *cache;
}

}  // namespace sonmark
