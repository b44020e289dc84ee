/*
 * Checks the memory layout rules behind arrays prepared for the Neural Engine, then the operations
 * that depend on them. The stride table comes first, because allocation, views, copies and
 * half-precision conversion are all judged against padded rows of 16 elements. Many checks write
 * through logical indices and read raw slots, or the reverse, so a mix-up of the two shows at
 * once. The last test covers a feature provider that passes arrays on by sharing them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Sonmark/Foundation/ANEMemoryUtils.h"
#include "Sonmark/Foundation/ZeroCopyFeatureProvider.h"
#include "Sonmark/Platform/Float16.h"

using namespace sonmark;

namespace {

// The address as an integer, so that tests can take it modulo 64.
std::size_t address(const MLMultiArray& array) { return reinterpret_cast<std::size_t>(array.dataPointer()); }

// Runs body and hands back the error it threw as a value, so a test can compare domain, code and
// description in one expression. Other exception types pass through.
template <class Body>
PlatformError platformError(Body&& body) {
  try {
    body();
  } catch (const PlatformException& error) {
    return error.error();
  }
  // ADD_FAILURE rather than FAIL, because FAIL returns without a value and cannot be used in a
  // function that returns one.
  ADD_FAILURE() << "no PlatformException";
  return {};
}

// Reads in logical order through the strides, so row padding never shows up in the result.
std::vector<float> floatsOf(const MLMultiArray& array) {
  std::vector<float> values;
  for (std::size_t i = 0; i < array.count(); ++i) values.push_back(array.floatAt(i));
  return values;
}

}  // namespace

TEST(ANEMemoryUtilsTests, StrideTable) {
  struct Case {
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  // With two or more dimensions the last one is rounded up to a multiple of 16 and the outer
  // strides build on that: [2, 3, 5] gives rows of 16 and planes of 3 × 16 = 48, and [2, 17] needs
  // rows of 32. Sizes that are already multiples, such as 640, stay dense. A single dimension
  // keeps stride 1.
  const std::vector<Case> cases = {
      {{}, {}},
      {{7}, {1}},
      {{1, 240000}, {240000, 1}},
      {{2, 1, 640}, {640, 640, 1}},
      {{3, 5}, {16, 1}},
      {{2, 3, 5}, {48, 16, 1}},
      {{4, 16}, {16, 1}},
      {{2, 17}, {32, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides) << MLMultiArray::shapeDescription(c.shape);
    // Strides count elements, not bytes, so float16 must give the same table although its rows
    // take half the space.
    EXPECT_EQ(ANEOptimizer::calculateOptimalStrides(c.shape, MLMultiArrayDataType::float16), c.strides);
  }
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float32), 4u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
}

TEST(ANEMemoryUtilsTests, AlignedArraysAreAlignedAndSized) {
  auto padded = ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, true);
  EXPECT_EQ(padded->strides(), (std::vector<int64_t>{16, 1}));
  EXPECT_EQ(address(*padded) % 64, 0u);
  // 3 rows of 16 floats: 192 bytes, all zero, padding included.
  const auto* bytes = static_cast<const unsigned char*>(padded->dataPointer());
  for (std::size_t i = 0; i < 192; ++i) ASSERT_EQ(bytes[i], 0) << i;
  const int64_t index[] = {2, 4};
  // 2 × 16 + 4 = 36. The same element has linear index 2 × 5 + 4 = 14, so the write below must
  // land in raw slot 36.
  EXPECT_EQ(padded->storageOffset(index), 36u);
  padded->setFloat(14, 9.0f);  // logical (2, 4)
  EXPECT_EQ(padded->float32Pointer()[36], 9.0f);

  // [7] float32: 28 bytes of data in a 64-byte block; a shape without dimensions still gets 64.
  auto vector = ANEMemoryUtils::createAlignedArray({7}, MLMultiArrayDataType::float32, true);
  EXPECT_EQ(vector->strides(), std::vector<int64_t>{1});
  EXPECT_EQ(address(*vector) % 64, 0u);
  auto scalar = ANEMemoryUtils::createAlignedArray({}, MLMultiArrayDataType::float32, true);
  EXPECT_TRUE(scalar->strides().empty());
  EXPECT_EQ(scalar->count(), 1u);
  EXPECT_EQ(address(*scalar) % 64, 0u);
  // The whole 64-byte block is ours to write (ASan checks the rounding tail).
  std::memset(vector->dataPointer(), 0xAB, 64);
  std::memset(scalar->dataPointer(), 0xAB, 64);

  auto aligned = ANEOptimizer::createANEAlignedArray({2, 3, 5}, MLMultiArrayDataType::float16);
  EXPECT_EQ(aligned->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(aligned->strides(), (std::vector<int64_t>{48, 16, 1}));
  EXPECT_EQ(address(*aligned) % 64, 0u);
}

TEST(ANEMemoryUtilsTests, CreationErrorsUseTheOptimizerDomain) {
  // A negative dimension has to come back as a PlatformException; the exception type of the
  // underlying allocator would pass through the helper and fail the test.
  auto error = platformError([] { ANEOptimizer::createANEAlignedArray({-1, 4}, MLMultiArrayDataType::float32); });
  EXPECT_EQ(error.domain, "ANEOptimizer");
  EXPECT_EQ(error.code, -1);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(error.localizedDescription.rfind("ANE memory allocation error: ", 0), 0u) << error.localizedDescription;
  // The element count would be 2^80, which wraps to 0 in 64-bit arithmetic. The request must fail
  // instead of yielding a tiny block.
  error = platformError(
      [] { ANEOptimizer::createANEAlignedArray({int64_t{1} << 40, int64_t{1} << 40}, MLMultiArrayDataType::float32); });
  EXPECT_EQ(error, (PlatformError{"ANEOptimizer", -1, "Failed to allocate ANE-aligned memory"}));
}

TEST(ANEMemoryUtilsTests, ZeroCopyViewBounds) {
  auto source = ANEMemoryUtils::createAlignedArray({4, 16}, MLMultiArrayDataType::float32, true);  // span 64
  // The view needs 2 × 16 = 32 slots, so offset 32 ends exactly at slot 64, the last one allowed.
  // Offset 33 would need 65.
  auto view = ANEMemoryUtils::createZeroCopyView(source, 32, {2, 16});
  EXPECT_EQ(view->strides(), (std::vector<int64_t>{16, 1}));
  view->setFloat(0, 5.0f);
  EXPECT_EQ(source->floatAt(32), 5.0f);  // writes reach the source
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 33, {2, 16}), ANEMemoryUtils::ANEMemoryException);
  // The throw itself is proved above; this second call catches the exception to look at its error
  // case.
  try {
    ANEMemoryUtils::createZeroCopyView(source, 33, {2, 16});
  } catch (const ANEMemoryUtils::ANEMemoryException& error) {
    EXPECT_EQ(error.error(), ANEMemoryUtils::ANEMemoryError::invalidShape);
  }
  // Explicit strides.
  auto columns = ANEMemoryUtils::createZeroCopyView(source, 0, {4, 2}, std::vector<int64_t>{16, 1});
  // Element 7 of a [4, 2] view is row 3, column 1: 3 × 16 + 1 = 49.
  EXPECT_EQ(columns->storageOffset(7), 49u);

  // The view keeps the source's memory alive.
  std::weak_ptr<MLMultiArray> weak = source;
  source.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(view->floatAt(0), 5.0f);
  view.reset();
  columns.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(ANEMemoryUtilsTests, OptimizerViewBounds) {
  auto source = ANEMemoryUtils::createAlignedArray({10}, MLMultiArrayDataType::float32, true);
  for (std::size_t i = 0; i < 10; ++i) source->setFloat(i, static_cast<float>(i));
  // Here the shape comes before the offset. Elements 6 to 9 are the last four, so the view just
  // fits; offset 7 would end at 11 of 10.
  auto view = ANEOptimizer::createZeroCopyView(source, {4}, 6);
  EXPECT_EQ(view->floatAt(3), 9.0f);
  EXPECT_EQ(platformError([&] { ANEOptimizer::createZeroCopyView(source, {4}, 7); }),
            (PlatformError{"ANEOptimizer", -2, "View exceeds source array bounds"}));
  // Eight elements fit, but a padded [2, 4] view spans 20: also out of bounds.
  EXPECT_EQ(platformError([&] { ANEOptimizer::createZeroCopyView(source, {2, 4}, 0); }).code, -2);
}

TEST(ANEMemoryUtilsTests, StrideAwareCopyLeavesPaddingUntouched) {
  auto from = MLMultiArray::make({2, 5}, MLMultiArrayDataType::float32);
  for (std::size_t i = 0; i < 10; ++i) from->setFloat(i, static_cast<float>(i + 1));
  auto to = ANEMemoryUtils::createAlignedArray({2, 5}, MLMultiArrayDataType::float32, false);
  // Marks all 32 slots, two rows of 16, so that any slot the copy should not touch can be
  // recognised afterwards.
  std::fill_n(to->float32Pointer(), 32, -1.0f);
  ANEMemoryUtils::strideAwareCopy(*from, *to);
  const float* raw = to->float32Pointer();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(raw[i], static_cast<float>(i + 1));
    // The second row starts at raw slot 16 and holds source elements 5 to 9, whose values are 6 to
    // 10.
    EXPECT_EQ(raw[16 + i], static_cast<float>(i + 6));
  }
  for (int i = 5; i < 16; ++i) {
    EXPECT_EQ(raw[i], -1.0f) << i;
    EXPECT_EQ(raw[16 + i], -1.0f) << 16 + i;
  }

  // Equal strides copy the block, padding between rows included.
  auto same = ANEMemoryUtils::createAlignedArray({2, 5}, MLMultiArrayDataType::float32, true);
  ANEMemoryUtils::strideAwareCopy(*to, *same);
  // Slot 7 is padding in the first row. The target was created zeroed, so -1 can only have come
  // from the block copy.
  EXPECT_EQ(same->float32Pointer()[7], -1.0f);
  EXPECT_EQ(same->floatAt(9), 10.0f);

  // A source whose last stride is not 1 is copied element by element through its strides.
  auto line = ANEMemoryUtils::createAlignedArray({5}, MLMultiArrayDataType::float32, true);
  // Five elements two slots apart reach slot 8 of the ten floats, picking the values 1, 3, 5, 7
  // and 9.
  auto everyOther = MLMultiArray::view(from->float32Pointer(), {5}, MLMultiArrayDataType::float32, {2});
  ANEMemoryUtils::strideAwareCopy(*everyOther, *line);
  EXPECT_EQ(floatsOf(*line), (std::vector<float>{1, 3, 5, 7, 9}));

  // An empty outer dimension copies nothing.
  auto empty = MLMultiArray::make({0, 5}, MLMultiArrayDataType::float32);
  auto emptyTo = ANEMemoryUtils::createAlignedArray({0, 5}, MLMultiArrayDataType::float32, true);
  EXPECT_NO_THROW(ANEMemoryUtils::strideAwareCopy(*empty, *emptyTo));
}

TEST(ANEMemoryUtilsTests, Float16ConversionFollowsBothArraysStrides) {
  // A padded float32 input: its first 15 slots are not its 15 elements.
  auto input = ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, true);
  // The 99s stay in the padding after the next line. A conversion that walked raw slots would read
  // one of them as element 5.
  std::fill_n(input->float32Pointer(), 48, 99.0f);
  for (std::size_t i = 0; i < 15; ++i) input->setFloat(i, static_cast<float>(i) * 0.5f);
  auto half = ANEOptimizer::convertToFloat16(*input);
  EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(half->shape(), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(half->strides(), (std::vector<int64_t>{16, 1}));
  // Multiples of 0.5 up to 7 are exact in half precision, so equality needs no tolerance.
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(half->floatAt(i), static_cast<float>(i) * 0.5f) << i;
  // Raw slot 16 is the start of the second row, which is element 5: 5 × 0.5 = 2.5.
  EXPECT_EQ(half->float16Pointer()[16], floatToHalfBits(2.5f));

  auto ints = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
  EXPECT_EQ(platformError([&] { ANEOptimizer::convertToFloat16(*ints); }),
            (PlatformError{"ANEOptimizer", -3, "Input must be float32"}));
}

TEST(ANEMemoryUtilsTests, ComputeUnitsAndPrefetch) {
  for (auto type : {ANEOptimizer::ModelType::encoder, ANEOptimizer::ModelType::decoder, ANEOptimizer::ModelType::joint}) {
    EXPECT_EQ(ANEOptimizer::optimalComputeUnits(type), MLComputeUnits::cpuAndNeuralEngine);
  }
  auto array = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
  // Prefetching returns nothing to compare, so the test only requires that it completes, for a
  // padded array and for one without elements.
  ANEOptimizer::prefetchToNeuralEngine(*array);
  ANEOptimizer::prefetchToNeuralEngine(*MLMultiArray::make({0}, MLMultiArrayDataType::float32));
}

TEST(ZeroCopyFeatureProviderTests, ChainsSharedValues) {
  auto array = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
  ZeroCopyFeatureProvider provider({{"encoder", MLFeatureValue(array)}, {"length", MLFeatureValue(int64_t{7})}});
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"encoder", "length"}));
  EXPECT_EQ(provider.featureValue("length")->int64Value(), 7);
  // An unknown name gives an empty result rather than an exception.
  EXPECT_FALSE(provider.featureValue("other"));

  auto chained = ZeroCopyFeatureProvider::chain(provider, "encoder", "encoder_output");
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->featureNames(), std::set<std::string>{"encoder_output"});
  // Compares the pointers, so an equal copy would fail.
  EXPECT_EQ(chained->multiArray("encoder_output"), array);  // shared, not copied
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(provider, "missing", "x"), nullptr);
}
