#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {

// Element types with CoreML's raw values (the low bits are the element size in bits).
enum class MLMultiArrayDataType : int32_t {
  float16 = 65552,
  float32 = 65568,
  float64 = 65600,  // CoreML's "double"
  int32 = 131104,
};

// "float16", "float32", "double", "int32"; "unknown" for any other raw value.
const char* dataTypeName(MLMultiArrayDataType type);
std::optional<MLMultiArrayDataType> dataTypeFromName(const std::string& name);
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(int32_t raw);
// Bytes per element.
std::size_t elementByteSize(MLMultiArrayDataType type);

// Errors of the model runtime, with CoreML's error codes.
enum class MLModelErrorCode : long {
  generic = 0,
  featureType = 1,
  io = 3,
  parameters = 7,
};

class MLModelError : public PlatformException {
 public:
  static constexpr const char* domain = "com.sonmark.MLModel";
  MLModelError(MLModelErrorCode code, std::string description)
      : PlatformException(PlatformError{domain, static_cast<long>(code), std::move(description)}) {}
  MLModelErrorCode code() const { return static_cast<MLModelErrorCode>(error().code); }
};

// A multi-dimensional array: a shape, strides in elements (possibly padded), an element type and
// storage that it owns or views. Always held by std::shared_ptr; copies of the pointer share
// storage. Element access is not synchronised: callers order their uses of one array.
class MLMultiArray {
 public:
  using Deallocator = std::function<void(void* bytes)>;

  // A new array with row-major contiguous strides, zero-filled.
  static std::shared_ptr<MLMultiArray> make(std::vector<int64_t> shape, MLMultiArrayDataType dataType);
  // A new array with the given strides; its storage starts on an `alignment`-byte boundary
  // (a power of two) and spans the strides' extent. Zero-filled when asked.
  static std::shared_ptr<MLMultiArray> make(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                            std::vector<int64_t> strides, std::size_t alignment = 64,
                                            bool zeroFill = true);
  // An array over memory owned elsewhere. `deallocator`, when given, is called once with
  // `data` when the array is destroyed. Empty strides mean row-major contiguous.
  static std::shared_ptr<MLMultiArray> view(void* data, std::vector<int64_t> shape,
                                            MLMultiArrayDataType dataType,
                                            std::vector<int64_t> strides = {},
                                            Deallocator deallocator = nullptr);

  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;
  ~MLMultiArray();

  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<int64_t>& strides() const { return strides_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  void* dataPointer() const { return data_; }
  // Product of the dimensions (1 for an array without dimensions).
  std::size_t count() const { return count_; }
  // Elements from the data pointer to one past the furthest element (0 when empty).
  std::size_t storageSpan() const { return span_; }
  // Row-major without padding.
  bool isContiguous() const { return contiguous_; }

  // Storage offset, in elements, of the element at a row-major linear index.
  std::size_t storageOffset(std::size_t linearIndex) const;
  // Storage offset of the element at a multi-index (one entry per dimension).
  std::size_t storageOffset(std::span<const int64_t> index) const;

  // Element access by row-major linear index through the strides, converting the number.
  // Integers saturate; NaN becomes 0.
  double doubleAt(std::size_t linearIndex) const;
  float floatAt(std::size_t linearIndex) const;
  int32_t int32At(std::size_t linearIndex) const;
  void setDouble(std::size_t linearIndex, double value);
  void setFloat(std::size_t linearIndex, float value);
  void setInt32(std::size_t linearIndex, int32_t value);

  // Typed pointers; throw MLModelError when the element type differs.
  float* float32Pointer() const;
  int32_t* int32Pointer() const;
  uint16_t* float16Pointer() const;  // raw binary16 bits
  double* float64Pointer() const;
  // The elements of a contiguous float32 array; throws when not float32 or not contiguous.
  std::span<float> float32Span() const;

  // Fills every logical element with the value converted to float32 or int32; other element
  // types stay unchanged. Padding is never written.
  void reset(double value);
  // Fills every logical element with the value converted to the element type; contiguous
  // float32 arrays are filled as one block.
  void resetData(double value);

  // Copies every logical element of `from` into `to` through both arrays' strides, converting
  // the element type. Shapes must have equal element counts; padding of `to` is untouched.
  static void copyElements(const MLMultiArray& from, MLMultiArray& to);

  // "[1, 240000]".
  static std::string shapeDescription(std::span<const int64_t> shape);

 protected:
  MLMultiArray(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<int64_t> strides, Deallocator deallocator);

 private:
  static std::shared_ptr<MLMultiArray> create(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                              std::vector<int64_t> strides, Deallocator deallocator);

  void* data_;
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  MLMultiArrayDataType dataType_;
  Deallocator deallocator_;
  std::size_t count_ = 1;
  std::size_t span_ = 0;
  bool contiguous_ = true;
};

// Row-major contiguous strides of a shape.
std::vector<int64_t> contiguousStrides(std::span<const int64_t> shape);

}  // namespace sonmark
