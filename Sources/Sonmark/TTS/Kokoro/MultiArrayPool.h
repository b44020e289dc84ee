#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

struct MultiArrayKey {
  std::int32_t dataTypeRawValue = 0;
  std::vector<std::int64_t> shape;
  MultiArrayKey(MLMultiArrayDataType dataType, std::vector<std::int64_t> shape)
      : dataTypeRawValue(static_cast<std::int32_t>(dataType)), shape(std::move(shape)) {}
  auto operator<=>(const MultiArrayKey&) const = default;
};

// Idle model input arrays by element type and shape, handed out last in, first out. Arrays
// are never released; a rented array belongs to its renter until it is recycled.
class MultiArrayPool {
 public:
  std::shared_ptr<MLMultiArray> rent(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType, bool zeroFill);
  void recycle(std::shared_ptr<MLMultiArray> array, bool zeroFill);
  // Adds arrays until the key holds `count`; nothing is stored when a creation fails.
  void preallocate(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType, std::size_t count, bool zeroFill);
  std::size_t idleCount(const MultiArrayKey& key) const;

 private:
  static void zero(MLMultiArray& array);

  mutable std::mutex mutex_;
  std::map<MultiArrayKey, std::vector<std::shared_ptr<MLMultiArray>>> storage_;
};

}  // namespace sonmark
