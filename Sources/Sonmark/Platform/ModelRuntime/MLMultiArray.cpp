/*
 * Implements typed numeric arrays over a raw buffer, described by a shape and by strides counted
 * in elements. make allocates a buffer that the array frees, and view wraps memory of the caller;
 * both pass the layout through checkLayout first and then record the element count, span and
 * contiguity that the accessors rely on. Element access turns a row-major logical index into a
 * storage offset and goes through double unless a typed shortcut applies. Fills and copies between
 * equal shapes walk row by row with forEachRow, so padding between elements is left alone, and
 * contiguous data takes shorter paths.
 */
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Sonmark/Platform/Float16.h"

namespace sonmark {

const char* dataTypeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "double";
    case MLMultiArrayDataType::int32: return "int32";
  }
  // Reached only by a value cast into the enum from outside its enumerators. checkLayout prints
  // the raw number for such a type.
  return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeFromName(const std::string& name) {
  if (name == "float16") return MLMultiArrayDataType::float16;
  if (name == "float32") return MLMultiArrayDataType::float32;
  // Both spellings are read, but dataTypeName writes only "double", so a name of "float64" does
  // not come back unchanged from a round trip.
  if (name == "double" || name == "float64") return MLMultiArrayDataType::float64;
  if (name == "int32") return MLMultiArrayDataType::int32;
  return std::nullopt;
}

// Casting an arbitrary integer to the enum compiles without complaint, so this switch is the gate
// for raw values. checkLayout also uses it to refuse an array whose type is none of the four.
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(int32_t raw) {
  switch (raw) {
    case static_cast<int32_t>(MLMultiArrayDataType::float16):
    case static_cast<int32_t>(MLMultiArrayDataType::float32):
    case static_cast<int32_t>(MLMultiArrayDataType::float64):
    case static_cast<int32_t>(MLMultiArrayDataType::int32):
      return static_cast<MLMultiArrayDataType>(raw);
    default:
      return std::nullopt;
  }
}

std::size_t elementByteSize(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32: return 4;
  }
  return 4;
}

// Works from the last dimension to the first, each stride being the product of the dimensions
// after it: [2, 3, 4] gives [12, 4, 1]. A dimension of 0 counts as 1 here, so [2, 0, 3] gives [3,
// 3, 1] and no stride becomes zero.
std::vector<int64_t> contiguousStrides(std::span<const int64_t> shape) {
  std::vector<int64_t> strides(shape.size());
  int64_t expected = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = expected;
    // Saturates: a shape this large is rejected by the layout check anyway.
    if (__builtin_mul_overflow(expected, std::max<int64_t>(shape[i], 1), &expected)) {
      expected = std::numeric_limits<int64_t>::max();
    }
  }
  return strides;
}

std::string MLMultiArray::shapeDescription(std::span<const int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

namespace {

[[noreturn]] void invalid(const std::string& text) {
  throw MLModelError(MLModelErrorCode::parameters, text);
}

// Converting a NaN or an out-of-range double to int32 is undefined in C++, so these are settled
// before the cast: NaN becomes 0 and large values stop at the limits. What remains is truncated
// toward zero, so -2.7 gives -2.
int32_t saturatingInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The offset counts elements, not bytes. Each of the four types fits a double exactly, so reading
// loses nothing; rounding can only happen on the way back in writeElement.
double readElement(const void* data, MLMultiArrayDataType type, std::size_t offset) {
  switch (type) {
    case MLMultiArrayDataType::float16: return halfBitsToFloat(static_cast<const uint16_t*>(data)[offset]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(data)[offset];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(data)[offset];
    case MLMultiArrayDataType::int32: return static_cast<const int32_t*>(data)[offset];
  }
  return 0;
}

void writeElement(void* data, MLMultiArrayDataType type, std::size_t offset, double value) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      // A double reaches half precision in two steps, first rounded to float and then to 16 bits.
      static_cast<uint16_t*>(data)[offset] = floatToHalfBits(static_cast<float>(value));
      break;
    case MLMultiArrayDataType::float32: static_cast<float*>(data)[offset] = static_cast<float>(value); break;
    case MLMultiArrayDataType::float64: static_cast<double*>(data)[offset] = value; break;
    case MLMultiArrayDataType::int32: static_cast<int32_t*>(data)[offset] = saturatingInt32(value); break;
  }
}

// Calls body(rowStartOffset) for every row (the last dimension) in row-major order.
template <class Body>
void forEachRow(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides, Body&& body) {
  const std::size_t rank = shape.size();
  // A scalar has no last dimension but still holds one element, so it counts as one row at offset
  // 0. Callers pair this with a row length of 1.
  if (rank == 0) {
    body(std::size_t{0});
    return;
  }
  // The loop below calls body before it tests any index, so an empty array has to leave here.
  for (int64_t d : shape)
    if (d == 0) return;
  // Counts like an odometer over all dimensions but the last, keeping the offset in step with the
  // index. Shape [2, 3, 4] with strides [12, 4, 1] visits 0, 4 and 8, then rewinds by 8, carries
  // into the first dimension and visits 12, 16 and 20.
  std::vector<int64_t> index(rank - 1, 0);
  std::size_t offset = 0;
  while (true) {
    body(offset);
    std::size_t dim = rank - 1;
    while (dim > 0) {
      --dim;
      if (++index[dim] < shape[dim]) {
        offset += static_cast<std::size_t>(strides[dim]);
        break;
      }
      // The dimension has reached its end: take back the steps made along it, one fewer than its
      // size, before the next outer one advances. An overflow of dimension 0 means that all rows
      // are done.
      offset -= static_cast<std::size_t>(strides[dim] * (shape[dim] - 1));
      index[dim] = 0;
      if (dim == 0) return;
    }
    // With a single dimension there is no outer index to advance, so the one row ends the walk.
    if (rank == 1) return;
  }
}

template <class From, class To, class Convert>
void convertRow(const From* from, std::size_t fromStride, To* to, std::size_t toStride, std::size_t n,
                Convert convert) {
  // Unit strides get a loop of their own, whose fixed step the compiler can vectorise. Both loops
  // give the same result.
  if (fromStride == 1 && toStride == 1) {
    for (std::size_t i = 0; i < n; ++i) to[i] = convert(from[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i * toStride] = convert(from[i * fromStride]);
  }
}

// T is the storage type, so for float16 the value arrives as its 16 bits already converted. Only
// logical elements are written, and the slots skipped by strides keep their contents.
template <class T>
void fillRows(const MLMultiArray& array, T value) {
  T* base = static_cast<T*>(array.dataPointer());
  const std::size_t rank = array.shape().size();
  // A scalar has empty shape and strides, on which back() would be undefined, hence the fixed 1
  // for length and stride.
  const std::size_t n = rank == 0 ? 1 : static_cast<std::size_t>(array.shape().back());
  const std::size_t stride = rank == 0 ? 1 : static_cast<std::size_t>(array.strides().back());
  forEachRow(array.shape(), array.strides(), [&](std::size_t offset) {
    T* row = base + offset;
    if (stride == 1) {
      std::fill_n(row, n, value);
    } else {
      for (std::size_t i = 0; i < n; ++i) row[i * stride] = value;
    }
  });
}

void fillValue(const MLMultiArray& array, double value) {
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16: fillRows<uint16_t>(array, floatToHalfBits(static_cast<float>(value))); break;
    case MLMultiArrayDataType::float32: fillRows<float>(array, static_cast<float>(value)); break;
    case MLMultiArrayDataType::float64: fillRows<double>(array, value); break;
    case MLMultiArrayDataType::int32: fillRows<int32_t>(array, saturatingInt32(value)); break;
  }
}

}  // namespace

// Does not check the layout or set the count, span and contiguity from it. make and view do both
// around create, so a new way to build an array has to do the same.
MLMultiArray::MLMultiArray(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<int64_t> strides, Deallocator deallocator)
    : data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      deallocator_(std::move(deallocator)) {}

// An empty deallocator means that the memory belongs to somebody else, who must keep it valid for
// as long as the array is used.
MLMultiArray::~MLMultiArray() {
  if (deallocator_) deallocator_(data_);
}

std::shared_ptr<MLMultiArray> MLMultiArray::create(void* data, std::vector<int64_t> shape,
                                                   MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                                                   Deallocator deallocator) {
  // One allocation for the array and its control block.
  struct Shared : MLMultiArray {
    Shared(void* d, std::vector<int64_t> sh, MLMultiArrayDataType t, std::vector<int64_t> st, Deallocator de)
        : MLMultiArray(d, std::move(sh), t, std::move(st), std::move(de)) {}
  };
  return std::make_shared<Shared>(data, std::move(shape), dataType, std::move(strides), std::move(deallocator));
}

namespace {

// count is the number of logical elements, and span the number of storage slots from the first to
// the last element, gaps included. Shape [2, 3] with strides [4, 1] has count 6 and span 7, as its
// last element is at 4 + 2 = 6, and it is not contiguous because its first stride would have to be
// 3.
struct Layout {
  std::size_t count = 1;
  std::size_t span = 0;
  bool contiguous = true;
};

// Throws an MLModelError for an unknown type, a rank mismatch, a negative entry or a size beyond
// the bound. Strides of 0 and strides that make elements overlap are accepted.
Layout checkLayout(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                   MLMultiArrayDataType dataType) {
  if (!dataTypeFromRawValue(static_cast<int32_t>(dataType))) {
    invalid("Unsupported multi-array data type " + std::to_string(static_cast<int32_t>(dataType)));
  }
  if (strides.size() != shape.size()) {
    invalid("Multi-array shape " + MLMultiArray::shapeDescription(shape) + " and strides " +
            MLMultiArray::shapeDescription(strides) + " differ in rank");
  }
  Layout layout;
  std::size_t lastOffset = 0;
  // The widest element takes 8 bytes, so an element count within this bound can be multiplied by
  // its byte size without wrapping.
  const std::size_t maxElements = std::numeric_limits<std::size_t>::max() / 8;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0 || strides[i] < 0) {
      invalid("Multi-array shape " + MLMultiArray::shapeDescription(shape) + " with strides " +
              MLMultiArray::shapeDescription(strides) + " has a negative entry");
    }
    std::size_t product;
    if (__builtin_mul_overflow(layout.count, static_cast<std::size_t>(shape[i]), &product) ||
        product > maxElements) {
      invalid("Multi-array shape " + MLMultiArray::shapeDescription(shape) + " is too large");
    }
    layout.count = product;
    // The last index along a dimension is its size minus one. An empty dimension has none, and its
    // -1 cast to an unsigned type would look like a huge extent.
    if (shape[i] > 0) {
      std::size_t extent;
      if (__builtin_mul_overflow(static_cast<std::size_t>(shape[i] - 1), static_cast<std::size_t>(strides[i]), &extent) ||
          __builtin_add_overflow(lastOffset, extent, &lastOffset) || lastOffset > maxElements) {
        invalid("Multi-array strides " + MLMultiArray::shapeDescription(strides) + " are too large");
      }
    }
  }
  // An empty array touches no storage, even if its other dimensions have moved lastOffset.
  layout.span = layout.count == 0 ? 0 : lastOffset + 1;
  int64_t expected = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    // The comparison is strict even for a dimension of size 1, whose stride never matters: shape
    // [1, 4] with strides [8, 1] counts as not contiguous. Such an array merely takes the general
    // paths, and float32Span refuses it.
    if (strides[i] != expected) {
      layout.contiguous = false;
      break;
    }
    expected *= shape[i];  // bounded by the element count checked above
  }
  return layout;
}

}  // namespace

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<int64_t> shape, MLMultiArrayDataType dataType) {
  auto strides = contiguousStrides(shape);
  return make(std::move(shape), dataType, std::move(strides), 64, true);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                                 std::vector<int64_t> strides, std::size_t alignment,
                                                 bool zeroFill) {
  // Raises small alignments, 0 included, to the platform's basic one, so the power-of-two test
  // below does not see a zero.
  if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
  if ((alignment & (alignment - 1)) != 0) invalid("Multi-array alignment must be a power of two");
  const Layout layout = checkLayout(shape, strides, dataType);
  // At least one byte is requested, so an empty array also gets a real pointer and a null result
  // can only mean a failed allocation.
  std::size_t bytes = std::max<std::size_t>(layout.span * elementByteSize(dataType), 1);
  // std::aligned_alloc expects a size that is a multiple of the alignment, so the size is rounded
  // up: five float32 values take 20 bytes and become 64 at an alignment of 64.
  bytes = (bytes + alignment - 1) / alignment * alignment;
  void* data = std::aligned_alloc(alignment, bytes);
  if (data == nullptr) throw std::bad_alloc();
  // Clears the whole block, padding included. Without zeroFill the contents are indeterminate
  // until they are written.
  if (zeroFill) std::memset(data, 0, bytes);
  std::shared_ptr<MLMultiArray> array;
  // Until create returns, nothing owns the buffer, so a failed allocation of the array object
  // would leak it.
  try {
    array = create(data, std::move(shape), dataType, std::move(strides), [](void* p) { std::free(p); });
  } catch (...) {
    std::free(data);
    throw;
  }
  array->count_ = layout.count;
  array->span_ = layout.span;
  array->contiguous_ = layout.contiguous;
  return array;
}

std::shared_ptr<MLMultiArray> MLMultiArray::view(void* data, std::vector<int64_t> shape,
                                                 MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                                                 Deallocator deallocator) {
  // Empty strides stand for a contiguous layout. A scalar has none in any case, so it needs no
  // filling in.
  if (strides.empty() && !shape.empty()) strides = contiguousStrides(shape);
  // On failure the view never owned the memory: the deallocator is not called.
  const Layout layout = checkLayout(shape, strides, dataType);
  // A null pointer is accepted for an empty array, which has no element to reach.
  if (data == nullptr && layout.span > 0) invalid("Multi-array view over a null data pointer");
  auto array = create(data, std::move(shape), dataType, std::move(strides), std::move(deallocator));
  array->count_ = layout.count;
  array->span_ = layout.span;
  array->contiguous_ = layout.contiguous;
  return array;
}

// Peels the row-major index apart from the last dimension: with shape [2, 3] and strides [4, 1],
// index 5 gives 5 % 3 = 2, then 5 / 3 = 1, and so offset 2 + 1 * 4 = 6. The range check also
// guards the divisions, since an array with a zero dimension has count 0 and throws first.
std::size_t MLMultiArray::storageOffset(std::size_t linearIndex) const {
  if (linearIndex >= count_) {
    throw std::out_of_range("Multi-array index " + std::to_string(linearIndex) + " is outside " +
                            std::to_string(count_) + " elements");
  }
  if (contiguous_) return linearIndex;
  std::size_t offset = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const auto dim = static_cast<std::size_t>(shape_[i]);
    offset += (linearIndex % dim) * static_cast<std::size_t>(strides_[i]);
    linearIndex /= dim;
  }
  return offset;
}

// Checks each coordinate against its own dimension. Checking only the resulting offset would let
// [0, 3] in a contiguous [2, 3] array pass as [1, 0].
std::size_t MLMultiArray::storageOffset(std::span<const int64_t> index) const {
  if (index.size() != shape_.size()) {
    throw std::out_of_range("Multi-array index of rank " + std::to_string(index.size()) +
                            " for an array of rank " + std::to_string(shape_.size()));
  }
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= shape_[i]) {
      throw std::out_of_range("Multi-array index " + shapeDescription(index) + " is outside shape " +
                              shapeDescription(shape_));
    }
    offset += static_cast<std::size_t>(index[i] * strides_[i]);
  }
  return offset;
}

double MLMultiArray::doubleAt(std::size_t linearIndex) const {
  return readElement(data_, dataType_, storageOffset(linearIndex));
}
float MLMultiArray::floatAt(std::size_t linearIndex) const {
  if (dataType_ == MLMultiArrayDataType::float32) return static_cast<const float*>(data_)[storageOffset(linearIndex)];
  return static_cast<float>(doubleAt(linearIndex));
}
int32_t MLMultiArray::int32At(std::size_t linearIndex) const {
  if (dataType_ == MLMultiArrayDataType::int32) return static_cast<const int32_t*>(data_)[storageOffset(linearIndex)];
  // Floating-point elements are truncated and saturated here, so a stored 3e9 reads as 2147483647
  // and a NaN as 0.
  return saturatingInt32(doubleAt(linearIndex));
}
void MLMultiArray::setDouble(std::size_t linearIndex, double value) {
  writeElement(data_, dataType_, storageOffset(linearIndex), value);
}
void MLMultiArray::setFloat(std::size_t linearIndex, float value) {
  if (dataType_ == MLMultiArrayDataType::float32) {
    static_cast<float*>(data_)[storageOffset(linearIndex)] = value;
  } else {
    setDouble(linearIndex, value);
  }
}
void MLMultiArray::setInt32(std::size_t linearIndex, int32_t value) {
  if (dataType_ == MLMultiArrayDataType::int32) {
    static_cast<int32_t*>(data_)[storageOffset(linearIndex)] = value;
  } else {
    // An int32 is exact as a double, but a float16 or float32 array may round it when it is
    // stored.
    setDouble(linearIndex, value);
  }
}

namespace {
[[noreturn]] void wrongType(MLMultiArrayDataType actual, MLMultiArrayDataType wanted) {
  throw MLModelError(MLModelErrorCode::featureType, std::string("Multi-array holds ") + dataTypeName(actual) +
                                                        " elements, not " + dataTypeName(wanted));
}
}  // namespace

// The typed pointers throw on another element type instead of reinterpreting its bytes. They do
// not look at contiguity, so the caller has to apply the strides.
float* MLMultiArray::float32Pointer() const {
  if (dataType_ != MLMultiArrayDataType::float32) wrongType(dataType_, MLMultiArrayDataType::float32);
  return static_cast<float*>(data_);
}
int32_t* MLMultiArray::int32Pointer() const {
  if (dataType_ != MLMultiArrayDataType::int32) wrongType(dataType_, MLMultiArrayDataType::int32);
  return static_cast<int32_t*>(data_);
}
uint16_t* MLMultiArray::float16Pointer() const {
  if (dataType_ != MLMultiArrayDataType::float16) wrongType(dataType_, MLMultiArrayDataType::float16);
  return static_cast<uint16_t*>(data_);
}
double* MLMultiArray::float64Pointer() const {
  if (dataType_ != MLMultiArrayDataType::float64) wrongType(dataType_, MLMultiArrayDataType::float64);
  return static_cast<double*>(data_);
}
std::span<float> MLMultiArray::float32Span() const {
  float* data = float32Pointer();
  // A span is indexed by element count alone, so with gaps between elements it would expose
  // padding and miss the last values.
  if (!contiguous_) {
    throw MLModelError(MLModelErrorCode::parameters,
                       "Multi-array of shape " + shapeDescription(shape_) + " with strides " +
                           shapeDescription(strides_) + " is not contiguous");
  }
  return {data, count_};
}

void MLMultiArray::reset(double value) {
  // Arrays of float16 and float64 are left as they are, without an error. resetData fills all four
  // types.
  if (dataType_ != MLMultiArrayDataType::float32 && dataType_ != MLMultiArrayDataType::int32) return;
  // By logical element: a padded array's first count slots are not its elements.
  resetData(value);
}

void MLMultiArray::resetData(double value) {
  if (dataType_ == MLMultiArrayDataType::float32 && contiguous_) {
    std::fill_n(static_cast<float*>(data_), count_, static_cast<float>(value));
    return;
  }
  if (count_ == 0) return;
  fillValue(*this, value);
}

// Pairs elements by row-major order and needs only equal counts, not equal shapes, so [2, 3] can
// be copied into [6]. The element type of the target is kept and values are converted to it.
void MLMultiArray::copyElements(const MLMultiArray& from, MLMultiArray& to) {
  if (from.count() != to.count()) {
    throw MLModelError(MLModelErrorCode::parameters, "Cannot copy a multi-array of shape " +
                                                         shapeDescription(from.shape()) + " into one of shape " +
                                                         shapeDescription(to.shape()));
  }
  if (from.count() == 0) return;
  // Contiguous arrays of one type hold the same bytes in the same order whatever their shapes, so
  // one block move is enough. memmove also allows source and target to overlap.
  if (from.dataType() == to.dataType() && from.isContiguous() && to.isContiguous()) {
    std::memmove(to.dataPointer(), from.dataPointer(), from.count() * elementByteSize(from.dataType()));
    return;
  }
  // Rows of different shapes do not line up, so each element is located by its linear index on
  // both sides and passes through double.
  if (from.shape() != to.shape()) {
    for (std::size_t i = 0; i < from.count(); ++i) to.setDouble(i, from.doubleAt(i));
    return;
  }
  // Same shape: walk the rows of both arrays together.
  const std::size_t rank = from.shape().size();
  const std::size_t n = rank == 0 ? 1 : static_cast<std::size_t>(from.shape().back());
  const std::size_t fromStride = rank == 0 ? 1 : static_cast<std::size_t>(from.strides().back());
  const std::size_t toStride = rank == 0 ? 1 : static_cast<std::size_t>(to.strides().back());
  // forEachRow follows one set of strides at a time, so the source offsets are collected first.
  // Equal shapes yield equally many rows in the same order, which makes the running row number a
  // valid index into this list.
  std::vector<std::size_t> fromRows;
  forEachRow(from.shape(), from.strides(), [&](std::size_t offset) { fromRows.push_back(offset); });
  std::size_t row = 0;
  const auto fromType = from.dataType();
  const auto toType = to.dataType();
  forEachRow(to.shape(), to.strides(), [&](std::size_t toOffset) {
    const std::size_t fromOffset = fromRows[row++];
    // The float32 and float16 pairs convert directly, without the detour through double and
    // without choosing the type anew for each element.
    if (fromType == MLMultiArrayDataType::float32 && toType == MLMultiArrayDataType::float32) {
      convertRow(static_cast<const float*>(from.dataPointer()) + fromOffset, fromStride,
                 static_cast<float*>(to.dataPointer()) + toOffset, toStride, n, [](float v) { return v; });
    } else if (fromType == MLMultiArrayDataType::float32 && toType == MLMultiArrayDataType::float16) {
      convertRow(static_cast<const float*>(from.dataPointer()) + fromOffset, fromStride,
                 static_cast<uint16_t*>(to.dataPointer()) + toOffset, toStride, n, floatToHalfBits);
    } else if (fromType == MLMultiArrayDataType::float16 && toType == MLMultiArrayDataType::float32) {
      convertRow(static_cast<const uint16_t*>(from.dataPointer()) + fromOffset, fromStride,
                 static_cast<float*>(to.dataPointer()) + toOffset, toStride, n, halfBitsToFloat);
    } else if (fromType == toType) {
      // Equal types are copied as bytes, which leaves each bit pattern unchanged. Offsets and
      // strides count elements and are scaled by the element size here.
      const std::size_t size = elementByteSize(fromType);
      const auto* source = static_cast<const unsigned char*>(from.dataPointer()) + fromOffset * size;
      auto* destination = static_cast<unsigned char*>(to.dataPointer()) + toOffset * size;
      if (fromStride == 1 && toStride == 1) {
        std::memmove(destination, source, n * size);
      } else {
        for (std::size_t i = 0; i < n; ++i) std::memmove(destination + i * toStride * size, source + i * fromStride * size, size);
      }
    } else {
      // The remaining mixed pairs follow the rules of readElement and writeElement, so a float64
      // NaN copied into an int32 array becomes 0.
      for (std::size_t i = 0; i < n; ++i) {
        writeElement(to.dataPointer(), toType, toOffset + i * toStride,
                     readElement(from.dataPointer(), fromType, fromOffset + i * fromStride));
      }
    }
  });
}

}  // namespace sonmark
