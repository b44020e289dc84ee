/*
 * Lays out, allocates, views and copies multi-arrays with padded rows. Strides come from
 * calculateOptimalStrides, and ruleSpan turns them into the element count used for sizing
 * allocations and checking views. Offsets, strides and spans are counted in elements and become
 * bytes only when multiplied by getElementSize. The ANEOptimizer functions build on the
 * ANEMemoryUtils ones and report their own failures as PlatformException with a numeric code.
 */
#include "Sonmark/Foundation/ANEMemoryUtils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace sonmark {

namespace ANEMemoryUtils {

const char* errorName(ANEMemoryError error) {
  switch (error) {
    case ANEMemoryError::allocationFailed: return "allocationFailed";
    case ANEMemoryError::invalidShape: return "invalidShape";
    case ANEMemoryError::unsupportedDataType: return "unsupportedDataType";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

ANEMemoryException::ANEMemoryException(ANEMemoryError error) : Error(errorName(error)), error_(error) {}

// Works from the innermost dimension outwards. For shape [2, 3, 20] the row of 20 is padded to 32,
// giving strides [96, 32, 1]. A single dimension is not padded, and a zero size makes the strides
// outside it 0.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape) {
  const std::size_t rank = shape.size();
  std::vector<int64_t> strides(rank);
  if (rank == 0) return strides;
  strides[rank - 1] = 1;
  if (rank == 1) return strides;
  const auto tile = static_cast<int64_t>(aneTileSize);
  const int64_t last = shape[rank - 1];
  strides[rank - 2] = last <= 0 ? 0 : (last + tile - 1) / tile * tile;
  // The decrement in the condition makes the first pass use rank - 3, and with two dimensions the
  // loop does not run.
  for (std::size_t i = rank - 2; i-- > 0;) strides[i] = strides[i + 1] * std::max<int64_t>(shape[i + 1], 0);
  return strides;
}

std::size_t getElementSize(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    default: return 4;
  }
}

namespace {

// stride(0) * d0, the span the layout rule reserves; 0 without dimensions.
std::size_t ruleSpan(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  if (shape.empty() || shape[0] <= 0 || strides[0] <= 0) return 0;
  std::size_t span;
  // On overflow the span saturates to the maximum, so the byte computation in createAlignedArray
  // overflows in turn and the allocation is refused.
  if (__builtin_mul_overflow(static_cast<std::size_t>(strides[0]), static_cast<std::size_t>(shape[0]), &span)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return span;
}

// Zero sizes are accepted; only negative ones throw, before any size is cast to unsigned.
void checkShape(const std::vector<int64_t>& shape) {
  for (int64_t d : shape) {
    if (d < 0) {
      throw MLModelError(MLModelErrorCode::parameters,
                         "Multi-array shape " + MLMultiArray::shapeDescription(shape) + " has a negative size");
    }
  }
}

}  // namespace

std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                                 bool zeroClear) {
  checkShape(shape);
  auto strides = calculateOptimalStrides(shape);
  const std::size_t span = ruleSpan(shape, strides);
  std::size_t bytes;
  // The second test leaves room for rounding up to the alignment, which could otherwise wrap
  // around to a small size.
  if (__builtin_mul_overflow(span, getElementSize(dataType), &bytes) ||
      bytes > std::numeric_limits<std::size_t>::max() - aneAlignment) {
    throw ANEMemoryException(ANEMemoryError::allocationFailed);
  }
  // aligned_alloc expects a size that is a multiple of the alignment. Five float32 values take 20
  // bytes and get 64; an empty shape also gets 64, so its data pointer is not null.
  const std::size_t allocation = std::max(aneAlignment, (bytes + aneAlignment - 1) / aneAlignment * aneAlignment);
  void* block = std::aligned_alloc(aneAlignment, allocation);
  if (block == nullptr) throw ANEMemoryException(ANEMemoryError::allocationFailed);
  // Clears the whole allocation, row padding included.
  if (zeroClear) std::memset(block, 0, allocation);
  try {
    return MLMultiArray::view(block, shape, dataType, std::move(strides), [](void* p) { std::free(p); });
  } catch (...) {
    // Relies on view not having run the deleter when it throws, since the block is freed here.
    std::free(block);
    throw;
  }
}

std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source, std::size_t offset,
                                                 const std::vector<int64_t>& shape,
                                                 std::optional<std::vector<int64_t>> strides) {
  checkShape(shape);
  std::vector<int64_t> viewStrides = strides ? std::move(*strides) : calculateOptimalStrides(shape);
  if (viewStrides.size() != shape.size()) throw ANEMemoryException(ANEMemoryError::invalidShape);
  const std::size_t needed = ruleSpan(shape, viewStrides);
  const std::size_t available = source->shape().empty() ? 0 : ruleSpan(source->shape(), source->strides());
  // Testing the offset first keeps the subtraction from wrapping. A source of shape [4, 20] spans
  // 128 elements and a [2, 20] view needs 64, so offset 64 fits and 65 throws.
  if (offset > available || needed > available - offset) throw ANEMemoryException(ANEMemoryError::invalidShape);
  const std::size_t size = getElementSize(source->dataType());
  auto* data = static_cast<unsigned char*>(source->dataPointer()) + offset * size;
  // The view holds its source, so the memory outlives every view of it.
  auto view = MLMultiArray::view(data, shape, source->dataType(), std::move(viewStrides),
                                 [keep = source](void*) mutable { keep.reset(); });
  // Strides other than the layout rule's may reach beyond stride(0) * d0.
  if (view->storageSpan() > 0 && offset + view->storageSpan() > std::max(available, source->storageSpan())) {
    throw ANEMemoryException(ANEMemoryError::invalidShape);
  }
  return view;
}

void strideAwareCopy(const MLMultiArray& from, MLMultiArray& to) {
  const std::size_t rank = from.shape().size();
  // The order of these tests matters: rank 0 must be ruled out before back() is called, and equal
  // shapes guarantee that the destination has strides too.
  if (from.shape() != to.shape() || from.dataType() != to.dataType() || rank == 0 ||
      from.strides().back() != 1 || to.strides().back() != 1) {
    if (rank == 0 && to.shape().empty()) return;
    MLMultiArray::copyElements(from, to);
    return;
  }
  const std::size_t size = getElementSize(from.dataType());
  const auto* source = static_cast<const unsigned char*>(from.dataPointer());
  auto* destination = static_cast<unsigned char*>(to.dataPointer());
  if (from.strides() == to.strides()) {
    // Interior padding travels with the block; the last row's tail padding is not known to exist.
    std::memmove(destination, source, from.storageSpan() * size);
    return;
  }
  if (rank == 1) {
    std::memmove(destination, source, static_cast<std::size_t>(from.shape()[0]) * size);
    return;
  }
  // The loop below copies a row before it tests any bound, so an empty outer dimension has to
  // return here.
  for (std::size_t i = 0; i + 1 < rank; ++i)
    if (from.shape()[i] == 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(from.shape()[rank - 1]) * size;
  // One counter for each dimension except the innermost, which is copied as a whole row.
  std::vector<int64_t> index(rank - 1, 0);
  while (true) {
    std::size_t sourceOffset = 0;
    std::size_t destinationOffset = 0;
    // For shape [2, 3, 20], copying from strides [60, 20, 1] to [96, 32, 1], row (1, 2) moves from
    // element 100 to element 160.
    for (std::size_t i = 0; i + 1 < rank; ++i) {
      sourceOffset += static_cast<std::size_t>(index[i] * from.strides()[i]);
      destinationOffset += static_cast<std::size_t>(index[i] * to.strides()[i]);
    }
    std::memmove(destination + destinationOffset * size, source + sourceOffset * size, rowBytes);
    // Advances the counters like an odometer: the last outer dimension moves first, a full one
    // resets to 0 and carries to the one before it, and a carry out of dimension 0 ends the copy.
    std::size_t dim = rank - 1;
    while (true) {
      if (dim == 0) return;
      --dim;
      if (++index[dim] < from.shape()[dim]) break;
      index[dim] = 0;
    }
  }
}

}  // namespace ANEMemoryUtils

namespace ANEOptimizer {

namespace {
[[noreturn]] void raise(long code, std::string description) {
  throw PlatformException(PlatformError{errorDomain, code, std::move(description)});
}
}  // namespace

// An allocation failure gets a fixed message; other caught errors keep their own text after a
// prefix. Both use code -1, so only the description tells them apart.
std::shared_ptr<MLMultiArray> createANEAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, false);
  } catch (const ANEMemoryUtils::ANEMemoryException& error) {
    if (error.error() == ANEMemoryUtils::ANEMemoryError::allocationFailed) {
      raise(-1, "Failed to allocate ANE-aligned memory");
    }
    raise(-1, std::string("ANE memory allocation error: ") + error.what());
  } catch (const std::exception& error) {
    raise(-1, std::string("ANE memory allocation error: ") + error.what());
  }
}

// The element type has no effect, because strides count elements rather than bytes.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape, MLMultiArrayDataType) {
  return ANEMemoryUtils::calculateOptimalStrides(shape);
}

// Takes the shape before the offset, the reverse of the ANEMemoryUtils function of the same name.
// Bounds are tested twice, first by element count and then by the storage the padded layout
// reaches.
std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                 const std::vector<int64_t>& shape, std::size_t offset) {
  const auto product = [](const std::vector<int64_t>& dims) {
    std::size_t count = 1;
    for (int64_t d : dims) count *= static_cast<std::size_t>(std::max<int64_t>(d, 0));
    return count;
  };
  const std::size_t sourceCount = product(source->shape());
  const std::size_t neededCount = product(shape);
  if (offset > sourceCount || neededCount > sourceCount - offset) raise(-2, "View exceeds source array bounds");
  auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
  auto view = MLMultiArray::view(static_cast<unsigned char*>(source->dataPointer()) +
                                     offset * ANEMemoryUtils::getElementSize(source->dataType()),
                                 shape, source->dataType(), std::move(strides),
                                 [keep = source](void*) mutable { keep.reset(); });
  // A padded view may need more storage than its element count: never reach past the source.
  if (view->storageSpan() > 0 && offset + view->storageSpan() > source->storageSpan()) {
    raise(-2, "View exceeds source array bounds");
  }
  return view;
}

// Reads the first and last elements and nothing between them; volatile keeps the otherwise unused
// reads from being optimised away.
void prefetchToNeuralEngine(const MLMultiArray& array) {
  // Without this return, an empty array would be read at index count - 1.
  if (array.count() == 0) return;
  volatile double first = array.doubleAt(0);
  volatile double last = array.doubleAt(array.count() - 1);
  (void)first;
  (void)last;
}

// The type is checked before anything is allocated. The output is not zeroed, so its row padding
// holds indeterminate values.
std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& input) {
  if (input.dataType() != MLMultiArrayDataType::float32) raise(-3, "Input must be float32");
  auto output = createANEAlignedArray(input.shape(), MLMultiArrayDataType::float16);
  // Through both arrays' strides: the output's rows are padded even when the input's are not.
  MLMultiArray::copyElements(input, *output);
  return output;
}

// Gives the same answer for every model type.
MLComputeUnits optimalComputeUnits(ModelType) { return MLComputeUnits::cpuAndNeuralEngine; }

}  // namespace ANEOptimizer

}  // namespace sonmark
