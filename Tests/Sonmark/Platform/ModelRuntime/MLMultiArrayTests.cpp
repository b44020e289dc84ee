/*
 * Checks MLMultiArray, the strided tensor type used for model inputs and outputs, together with
 * the float16 conversion, feature values and the description format around it. Arrays are
 * addressed by a logical row-major index that strides turn into a memory offset, and most tests
 * compare the two views of the same storage. Element access converts between number types, while
 * raw pointers and spans demand an exact match in type or layout. Expected values are chosen to be
 * exact in the types involved, so comparisons can be strict apart from one with a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonmark/Platform/Float16.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

using namespace sonmark;

TEST(MLMultiArrayTests, DataTypesKeepCoreMLRawValuesAndNames) {
  struct Case {
    MLMultiArrayDataType type;
    int32_t raw;
    const char* name;
    std::size_t size;
  };
  // Name, raw value and size are checked in both directions for each type. float64 is the odd one
  // out: its name in the format is "double".
  for (const auto& c : {Case{MLMultiArrayDataType::float16, 65552, "float16", 2},
                        Case{MLMultiArrayDataType::float32, 65568, "float32", 4},
                        Case{MLMultiArrayDataType::float64, 65600, "double", 8},
                        Case{MLMultiArrayDataType::int32, 131104, "int32", 4}}) {
    EXPECT_EQ(static_cast<int32_t>(c.type), c.raw);
    EXPECT_STREQ(dataTypeName(c.type), c.name);
    EXPECT_EQ(dataTypeFromName(c.name), c.type);
    EXPECT_EQ(dataTypeFromRawValue(c.raw), c.type);
    EXPECT_EQ(elementByteSize(c.type), c.size);
  }
  // Unknown raw values and names give an empty result and do not throw, which leaves the error
  // message to the caller.
  EXPECT_FALSE(dataTypeFromRawValue(65536));
  EXPECT_FALSE(dataTypeFromName("int8"));
}

TEST(MLMultiArrayTests, OwningArraysAreContiguousAndZeroed) {
  auto array = MLMultiArray::make({2, 3, 4}, MLMultiArrayDataType::float32);
  // Each stride is the product of the dimensions after it: 3 · 4 = 12, then 4, then 1.
  EXPECT_EQ(array->strides(), (std::vector<int64_t>{12, 4, 1}));
  EXPECT_EQ(array->count(), 24u);
  EXPECT_TRUE(array->isContiguous());
  // Storage that the array allocates itself starts on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::size_t>(array->dataPointer()) % 64, 0u);
  for (float v : array->float32Span()) EXPECT_EQ(v, 0.0f);

  // No dimensions means one element, the empty product, and not an empty array.
  auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::int32);
  EXPECT_EQ(scalar->count(), 1u);
  scalar->setInt32(0, 5);
  EXPECT_EQ(scalar->int32At(0), 5);

  // A zero in any dimension makes the array empty, with no storage to span. This is valid and does
  // not throw.
  auto empty = MLMultiArray::make({0, 4}, MLMultiArrayDataType::float32);
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_EQ(empty->storageSpan(), 0u);
}

TEST(MLMultiArrayTests, LinearIndexGoesThroughTheStrides) {
  // Column-major [2, 3]: element (r, c) at r + 2c.
  auto array = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {1, 2});
  EXPECT_FALSE(array->isContiguous());
  // The index counts in row-major order whatever the strides. Index 1 is (0, 1) and goes to offset
  // 2; index 3 is (1, 0) and goes to offset 1.
  for (std::size_t i = 0; i < 6; ++i) array->setFloat(i, static_cast<float>(i));
  const float* raw = array->float32Pointer();
  EXPECT_EQ((std::vector<float>(raw, raw + 6)), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // A span promises elements in logical order, which this layout cannot give, so it throws. The
  // raw pointer stays available.
  EXPECT_THROW(array->float32Span(), MLModelError);
  EXPECT_THROW(array->floatAt(6), std::out_of_range);
  const int64_t index[] = {1, 2};
  // 1 · 1 + 2 · 2 = 5.
  EXPECT_EQ(array->storageOffset(index), 5u);
}

TEST(MLMultiArrayTests, ElementAccessConvertsNumbers) {
  auto ints = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
  // Conversion to int32 drops the fraction toward zero, clamps what is too large and turns NaN
  // into 0. A bare C++ cast would be undefined for the last two values.
  ints->setDouble(0, 2.9);
  ints->setDouble(1, -2.9);
  ints->setDouble(2, 1e12);
  ints->setDouble(3, std::nan(""));
  EXPECT_EQ(ints->int32At(0), 2);
  EXPECT_EQ(ints->int32At(1), -2);
  EXPECT_EQ(ints->int32At(2), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ints->int32At(3), 0);
  EXPECT_EQ(ints->floatAt(0), 2.0f);

  auto half = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
  half->setFloat(0, 1.0f / 3.0f);
  // Above 2048, float16 values are 2 apart, so 2049 lies midway between 2048 and 2050, and the tie
  // goes to the even significand.
  half->setInt32(1, 2049);  // not representable: rounds to even
  // Beyond 65504, the largest finite float16, so it becomes infinity. Unlike int32, this type does
  // not clamp.
  half->setDouble(2, 70000.0);
  // float16 values near 1/3 are about 0.00024 apart, well inside this tolerance.
  EXPECT_NEAR(half->floatAt(0), 1.0f / 3.0f, 1e-3f);
  EXPECT_EQ(half->floatAt(1), 2048.0f);
  EXPECT_TRUE(std::isinf(half->floatAt(2)));

  auto doubles = MLMultiArray::make({1}, MLMultiArrayDataType::float64);
  doubles->setFloat(0, 0.25f);
  EXPECT_EQ(doubles->doubleAt(0), 0.25);
  // Typed pointers do not convert: asking for float32 on a float64 array throws.
  EXPECT_THROW(doubles->float32Pointer(), MLModelError);
}

TEST(MLMultiArrayTests, Float16BitsRoundTrip) {
  struct Case {
    float value;
    uint16_t bits;
  };
  // Picks the edges of the format: both zeros, the largest finite value 65504, the smallest normal
  // 2^-14, the smallest subnormal 2^-24 and infinity.
  for (const auto& c : {Case{0.0f, 0x0000}, Case{-0.0f, 0x8000}, Case{1.0f, 0x3C00}, Case{-2.0f, 0xC000},
                        Case{65504.0f, 0x7BFF}, Case{6.103515625e-05f, 0x0400}, Case{5.9604645e-08f, 0x0001},
                        Case{std::numeric_limits<float>::infinity(), 0x7C00}}) {
    EXPECT_EQ(floatToHalfBits(c.value), c.bits) << c.value;
    // -0.0 and 0.0 compare equal, so the sign of zero is covered only by the comparison of bits
    // above.
    EXPECT_EQ(halfBitsToFloat(c.bits), c.value) << c.bits;
  }
  // NaN is unequal to itself, which keeps it out of the table.
  EXPECT_TRUE(std::isnan(halfBitsToFloat(floatToHalfBits(std::nanf("")))));
  // Less than half of the smallest subnormal, so it rounds to zero.
  EXPECT_EQ(floatToHalfBits(1e-9f), 0x0000);
  EXPECT_EQ(floatToHalfBits(65520.0f), 0x7C00);  // halfway to the next step rounds to infinity
}

TEST(MLMultiArrayTests, ViewsShareMemoryAndCallTheirDeallocatorOnce) {
  std::vector<float> storage(8, 1.0f);
  int calls = 0;
  void* released = nullptr;
  {
    // The deallocator writes to locals through references, so they are declared outside this
    // block. Closing the block drops both handles before the count is checked.
    auto view = MLMultiArray::view(storage.data(), {2, 2}, MLMultiArrayDataType::float32, {4, 1},
                                   [&](void* p) {
                                     ++calls;
                                     released = p;
                                   });
    std::shared_ptr<MLMultiArray> copy = view;  // copies share storage
    // Index 3 is (1, 1), at offset 1 · 4 + 1 = 5 in the vector.
    copy->setFloat(3, 9.0f);
    EXPECT_EQ(storage[5], 9.0f);
    EXPECT_EQ(view->floatAt(3), 9.0f);
  }
  EXPECT_EQ(calls, 1);
  // The deallocator is given the same pointer that the view was made from.
  EXPECT_EQ(released, storage.data());

  // Without strides the view is contiguous, and without a deallocator the vector keeps sole charge
  // of its memory.
  auto plain = MLMultiArray::view(storage.data(), {8}, MLMultiArrayDataType::float32);
  EXPECT_EQ(plain->strides(), std::vector<int64_t>{1});
}

TEST(MLMultiArrayTests, InvalidLayoutsAreRejected) {
  float storage[4] = {};
  EXPECT_THROW(MLMultiArray::make({-1}, MLMultiArrayDataType::float32), MLModelError);
  // Strides must have one entry per dimension, and negative ones are refused below.
  EXPECT_THROW(MLMultiArray::make({2, 2}, MLMultiArrayDataType::float32, {1}), MLModelError);
  EXPECT_THROW(MLMultiArray::make({2}, MLMultiArrayDataType::float32, {-1}), MLModelError);
  // 2^62 · 8 is 2^65, past the range of int64. Plain 64-bit arithmetic would wrap to 0 and make
  // the array look empty.
  EXPECT_THROW(MLMultiArray::make({int64_t{1} << 62, 8}, MLMultiArrayDataType::float32), MLModelError);
  EXPECT_THROW(MLMultiArray::view(storage, {2}, static_cast<MLMultiArrayDataType>(7)), MLModelError);
  EXPECT_THROW(MLMultiArray::view(nullptr, {2}, MLMultiArrayDataType::float32), MLModelError);
}

TEST(MLMultiArrayTests, CopyElementsConvertsThroughBothLayouts) {
  auto source = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
  // The halves are exact in float16 and show whether a conversion truncates.
  for (std::size_t i = 0; i < 6; ++i) source->setFloat(i, static_cast<float>(i) + 0.5f);
  struct Case {
    MLMultiArrayDataType type;
    std::vector<int64_t> strides;
  };
  // Covers padded rows, a column-major layout and a contiguous one, so source and destination
  // offsets differ in all but the last.
  for (const auto& c : {Case{MLMultiArrayDataType::float32, {16, 1}}, Case{MLMultiArrayDataType::float16, {16, 1}},
                        Case{MLMultiArrayDataType::float64, {1, 2}}, Case{MLMultiArrayDataType::int32, {3, 1}}}) {
    SCOPED_TRACE(dataTypeName(c.type));
    auto destination = MLMultiArray::make({2, 3}, c.type, c.strides);
    MLMultiArray::copyElements(*source, *destination);
    for (std::size_t i = 0; i < 6; ++i) {
      // int32 drops the half, so 3.5 arrives as 3.
      const float expected = c.type == MLMultiArrayDataType::int32 ? static_cast<float>(i) : static_cast<float>(i) + 0.5f;
      EXPECT_EQ(destination->floatAt(i), expected) << i;
    }
  }
  // Different shapes with the same count copy in row-major order.
  auto flat = MLMultiArray::make({6}, MLMultiArrayDataType::float32);
  // The last source element, (1, 2), becomes flat element 5 and keeps its value of 5.5.
  MLMultiArray::copyElements(*source, *flat);
  EXPECT_EQ(flat->floatAt(5), 5.5f);
  auto small = MLMultiArray::make({5}, MLMultiArrayDataType::float32);
  // Six elements do not fit into five: differing counts throw instead of copying a part.
  EXPECT_THROW(MLMultiArray::copyElements(*source, *small), MLModelError);
}

TEST(MLMultiArrayTests, FeatureValuesAndProviders) {
  auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  EXPECT_EQ(MLFeatureValue(array).type(), MLFeatureType::multiArray);
  EXPECT_EQ(MLFeatureValue(int64_t{3}).type(), MLFeatureType::int64);
  EXPECT_EQ(MLFeatureValue(2.5).type(), MLFeatureType::float64);
  EXPECT_EQ(MLFeatureValue(std::string("text")).stringValue(), "text");
  EXPECT_EQ(MLFeatureValue().type(), MLFeatureType::invalid);
  // A null array yields an invalid value, not a multi-array value holding null.
  EXPECT_EQ(MLFeatureValue(std::shared_ptr<MLMultiArray>()).type(), MLFeatureType::invalid);
  // Reading a value as the wrong type gives null or 0 without throwing, so callers who must tell a
  // real 0 apart have to look at type().
  EXPECT_EQ(MLFeatureValue(int64_t{3}).multiArrayValue(), nullptr);
  EXPECT_EQ(MLFeatureValue(std::string("x")).int64Value(), 0);

  MLDictionaryFeatureProvider provider({{"b", array}, {"a", MLMultiArray::make({2}, MLMultiArrayDataType::int32)}});
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(provider.multiArray("b"), array);
  EXPECT_EQ(provider.multiArray("c"), nullptr);
  provider.set("s", MLFeatureValue(std::string("hello")));
  EXPECT_EQ(provider.featureValue("s")->stringValue(), "hello");
  // Null here means that the feature exists but is not an array; a missing name gives the same
  // result.
  EXPECT_EQ(provider.multiArray("s"), nullptr);
}

TEST(MLMultiArrayTests, DescriptionFormatRoundTripsAndRejectsNonsense) {
  MLModelDescription description;
  // In a range, an upper bound of -1 stands for no limit: width 100000 is allowed below, while
  // width 0 falls under the lower bound of 1.
  MLFeatureDescription x{"x", MLFeatureType::multiArray, false,
                         MLMultiArrayConstraint{{1, 4}, MLMultiArrayDataType::float16,
                                                {MLMultiArrayShapeConstraint::Type::range, {}, {{1, 1}, {1, -1}}}}};
  MLFeatureDescription n{"n", MLFeatureType::int64, true, std::nullopt};
  MLFeatureDescription y{"y", MLFeatureType::multiArray, false,
                         MLMultiArrayConstraint{{2}, MLMultiArrayDataType::int32,
                                                {MLMultiArrayShapeConstraint::Type::enumerated, {{3}, {4}}, {}}}};
  MLFeatureDescription s{"s", MLFeatureType::state, false, MLMultiArrayConstraint{{1, 2}, MLMultiArrayDataType::float32, {}}};
  description.inputs = {x, n};
  description.outputs = {y};
  description.states = {s};
  description.metadata = {{"version", "3"}};
  // Equality of the whole structure covers the optional flag, the feature without a constraint,
  // both kinds of shape constraint, the state and the metadata.
  EXPECT_EQ(parseModelDescription(serializeModelDescription(description), "M"), description);

  const auto& range = *x.multiArrayConstraint;
  EXPECT_TRUE(range.allowsShape(std::vector<int64_t>{1, 100000}));
  // The first dimension is pinned to 1 by its range {1, 1}.
  EXPECT_FALSE(range.allowsShape(std::vector<int64_t>{2, 4}));
  EXPECT_FALSE(range.allowsShape(std::vector<int64_t>{1, 0}));
  EXPECT_TRUE(y.multiArrayConstraint->allowsShape(std::vector<int64_t>{4}));
  EXPECT_FALSE(y.multiArrayConstraint->allowsShape(std::vector<int64_t>{5}));

  // In order: wrong top-level type, no inputs, no name, negative size, no shape, unsupported type,
  // lower bound above the upper, repeated name, metadata that is not text, and JSON cut short.
  // Syntax errors must come out as MLModelError too.
  for (const std::string text : {
           R"([])",
           R"({"outputs": []})",
           R"({"inputs": [{"type": "multiArray", "shape": [1]}], "outputs": []})",
           R"({"inputs": [{"name": "x", "shape": [-1]}], "outputs": []})",
           R"({"inputs": [{"name": "x"}], "outputs": []})",
           R"({"inputs": [{"name": "x", "type": "string"}], "outputs": []})",
           R"({"inputs": [{"name": "x", "shape": [1], "shapeConstraint": {"sizeRanges": [[2, 1]]}}], "outputs": []})",
           R"({"inputs": [{"name": "x", "shape": [1]}, {"name": "x", "shape": [1]}], "outputs": []})",
           R"({"inputs": [], "outputs": [], "metadata": {"k": 1}})",
           R"({"inputs": [)",
       }) {
    EXPECT_THROW(parseModelDescription(text, "M"), MLModelError) << text;
  }
}
