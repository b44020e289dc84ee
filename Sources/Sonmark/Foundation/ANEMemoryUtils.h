#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"
#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {

// Layout rule, aligned allocation, zero-copy views and stride-aware copies for arrays laid out
// for the Neural Engine: storage on a 64-byte boundary, innermost rows padded to 16 elements.
namespace ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = 64;
inline constexpr std::size_t aneTileSize = 16;

enum class ANEMemoryError { allocationFailed, invalidShape, unsupportedDataType };

// Carries its case; what() is the case's name, the enumeration has no descriptions.
class ANEMemoryException : public Error {
 public:
  explicit ANEMemoryException(ANEMemoryError error);
  ANEMemoryError error() const { return error_; }

 private:
  ANEMemoryError error_;
};

const char* errorName(ANEMemoryError error);

// [d0 … dn-1] -> strides in elements; the last dimension of shapes with two or more
// dimensions is padded to a multiple of 16.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
std::size_t getElementSize(MLMultiArrayDataType dataType);

// New array owning 64-byte-aligned storage of at least 64 bytes, laid out by the rule above.
std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape,
                                                 MLMultiArrayDataType dataType, bool zeroClear);

// A view `offset` elements into the source's storage; it keeps the source alive. Throws
// invalidShape when the view's span does not fit the source's span.
std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                 std::size_t offset,
                                                 const std::vector<int64_t>& shape,
                                                 std::optional<std::vector<int64_t>> strides = std::nullopt);

// Copies the elements of `from` into `to` (same shape and element type, last stride 1), one
// block when the layouts agree, row by row otherwise; padding of `to` stays untouched.
// Arrays that break that precondition are copied element by element with conversion.
void strideAwareCopy(const MLMultiArray& from, MLMultiArray& to);

}  // namespace ANEMemoryUtils

// The array constructor the library calls, with errors of the domain "ANEOptimizer".
namespace ANEOptimizer {

inline constexpr std::size_t aneAlignment = 64;
inline constexpr std::size_t aneTileSize = 16;
inline constexpr const char* errorDomain = "ANEOptimizer";

enum class ModelType { encoder, decoder, joint };

// Storage not zeroed. Throws PlatformException, code -1.
std::shared_ptr<MLMultiArray> createANEAlignedArray(const std::vector<int64_t>& shape,
                                                    MLMultiArrayDataType dataType);
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape,
                                             MLMultiArrayDataType dataType);
// Throws PlatformException code -2 "View exceeds source array bounds" when the view's element
// count, or its padded span, does not fit the source.
std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                 const std::vector<int64_t>& shape,
                                                 std::size_t offset);
void prefetchToNeuralEngine(const MLMultiArray& array);
// A new aligned float16 array holding the input's elements, read and written through both
// arrays' strides. Throws code -3 for a non-float32 input, code -1 when allocation fails.
std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& input);
MLComputeUnits optimalComputeUnits(ModelType modelType);

}  // namespace ANEOptimizer

}  // namespace sonmark
