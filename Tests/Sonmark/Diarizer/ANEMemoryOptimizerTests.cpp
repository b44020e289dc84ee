/*
 * Exercises the array helpers of ANEMemoryOptimizer (aligned allocation, a pool keyed by name,
 * views that share storage, bulk copies) and the feature provider that passes arrays on without
 * copying. Two ways of addressing matter throughout: floatAt and setFloat count elements in shape
 * order, while float32Pointer walks the raw storage. They part ways when rows are padded to a
 * multiple of 16 floats. Comparing shared pointers tells a reused array from a new one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonmark/Platform/Float16.h"

using namespace sonmark;

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;

// Reads in storage order, row padding included, so count must not exceed the storage of the array.
std::vector<float> denseFloats(const MLMultiArray& array, std::size_t count) {
  const float* data = array.float32Pointer();
  return std::vector<float>(data, data + count);
}

// Returns the case of the error that the body throws. The fallback after a missing throw is a case
// that no test here expects, so the caller's comparison fails as well.
template <class Body>
DiarizerError::Case diarizerErrorCase(Body&& body) {
  try {
    body();
  } catch (const DiarizerError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "no DiarizerError";
  return DiarizerError::Case::processingFailed;
}

}  // namespace

TEST(ANEMemoryOptimizerTests, AlignedArraysArePaddedAndZeroed) {
  ANEMemoryOptimizer optimizer;
  // Row strides round up to 16 floats, which is 64 bytes: 589 becomes 37 * 16 = 592, while 160000
  // is already a multiple. The last dimension keeps stride 1.
  const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> layouts = {
      {{3, 589}, {592, 1}}, {{3, 160000}, {160000, 1}}, {{256}, {1}}};
  for (const auto& [shape, strides] : layouts) {
    auto array = optimizer.createAlignedArray(shape, float32);
    EXPECT_EQ(array->strides(), strides);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    // Runs over the storage span rather than the element count, so the padding between rows has to
    // be zero too.
    for (std::size_t i = 0; i < array->storageSpan(); ++i) ASSERT_EQ(array->float32Pointer()[i], 0.0f);
  }
  EXPECT_EQ(diarizerErrorCase([&] { optimizer.createAlignedArray({-1, 4}, float32); }),
            DiarizerError::Case::memoryAllocationFailed);
  // The element count would overflow 64 bits. It must end as an allocation error and not wrap
  // round to a small size.
  EXPECT_EQ(diarizerErrorCase([&] { optimizer.createAlignedArray({INT64_MAX / 2, 4}, float32); }),
            DiarizerError::Case::memoryAllocationFailed);
}

TEST(ANEMemoryOptimizerTests, PoolReusesByKeyShapeAndType) {
  ANEMemoryOptimizer optimizer;
  auto first = optimizer.getPooledBuffer("audio", {1, 8}, float32);
  first->setFloat(3, 7.0f);
  auto again = optimizer.getPooledBuffer("audio", {1, 8}, float32);
  EXPECT_EQ(again, first);
  // Reuse does not clear the array: the value written through the first handle is still there.
  EXPECT_EQ(again->floatAt(3), 7.0f);

  auto other = optimizer.getPooledBuffer("mask", {1, 8}, float32);
  EXPECT_NE(other, first);

  // The key alone is not enough. Another shape, or below another type, gets a new zeroed array
  // under the same name.
  auto reshaped = optimizer.getPooledBuffer("audio", {2, 8}, float32);
  EXPECT_NE(reshaped, first);
  EXPECT_EQ(reshaped->floatAt(3), 0.0f);
  auto retyped = optimizer.getPooledBuffer("audio", {2, 8}, MLMultiArrayDataType::float16);
  EXPECT_NE(retyped, reshaped);
  EXPECT_EQ(optimizer.getPooledBuffer("audio", {2, 8}, MLMultiArrayDataType::float16), retyped);

  // A failed allocation leaves the pooled buffer in place.
  EXPECT_EQ(diarizerErrorCase([&] { optimizer.getPooledBuffer("mask", {-3}, float32); }),
            DiarizerError::Case::memoryAllocationFailed);
  EXPECT_EQ(optimizer.getPooledBuffer("mask", {1, 8}, float32), other);

  other->setFloat(0, 1.0f);
  // Unlike getPooledBuffer, this allocates even when key, shape and type match, and the new zeroed
  // array takes over the pool entry.
  auto fresh = optimizer.initializePooledBuffer("mask", {1, 8}, float32);
  EXPECT_NE(fresh, other);
  EXPECT_EQ(fresh->floatAt(0), 0.0f);
  EXPECT_EQ(optimizer.getPooledBuffer("mask", {1, 8}, float32), fresh);

  optimizer.clearBufferPool();
  // The test still holds the old array, so the new one cannot have the same address and the
  // comparison is meaningful.
  EXPECT_NE(optimizer.getPooledBuffer("mask", {1, 8}, float32), fresh);
  EXPECT_EQ(other->floatAt(0), 1.0f);  // callers keep what they hold
}

TEST(ANEMemoryOptimizerTests, ZeroCopyViewsAliasOrFail) {
  ANEMemoryOptimizer optimizer;
  // 256 is a multiple of 16, so these rows have no padding and the flat index equals the storage
  // position. Row 2 starts at 512.
  auto source = optimizer.createAlignedArray({3, 256}, float32);
  for (std::size_t i = 0; i < 768; ++i) source->setFloat(i, static_cast<float>(i));

  auto lastRow = optimizer.createZeroCopyView(source, {256}, 512);
  EXPECT_EQ(lastRow->dataPointer(), source->float32Pointer() + 512);
  EXPECT_EQ(lastRow->floatAt(0), 512.0f);
  // Index 255 of the view is 512 + 255 = 767 in the source.
  lastRow->setFloat(255, -1.0f);
  EXPECT_EQ(source->floatAt(767), -1.0f);

  try {
    // 513 + 256 = 769 elements, one more than the source has.
    optimizer.createZeroCopyView(source, {256}, 513);
    ADD_FAILURE() << "view past the source";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(std::string(error.what()), "Array bounds exceeded for zero-copy view.");
  }
  EXPECT_EQ(diarizerErrorCase([&] { optimizer.createZeroCopyView(source, {256}, -1); }),
            DiarizerError::Case::invalidArrayBounds);

  // [2, 10] needs 26 elements of storage with its padded rows: more than a dense 20.
  auto dense = MLMultiArray::make({20}, float32);
  EXPECT_EQ(diarizerErrorCase([&] { optimizer.createZeroCopyView(dense, {2, 10}, 0); }),
            DiarizerError::Case::invalidArrayBounds);
  // Rows of 16 need no padding, so [2, 16] takes 32 elements and fits exactly.
  auto wide = MLMultiArray::make({32}, float32);
  EXPECT_EQ(optimizer.createZeroCopyView(wide, {2, 16}, 0)->dataPointer(), wide->dataPointer());

  // The view keeps its source alive.
  auto view = optimizer.createZeroCopyView(optimizer.createAlignedArray({64}, float32), {32}, 16);
  view->setFloat(31, 2.0f);
  EXPECT_EQ(view->floatAt(31), 2.0f);
}

TEST(ANEMemoryOptimizerTests, OptimizedCopyWritesADenseRun) {
  auto buffer = MLMultiArray::make({10}, float32);
  // The value 9 differs from both the input and zero, so untouched elements can be told from
  // cleared ones.
  const auto fill = [&] {
    for (std::size_t i = 0; i < 10; ++i) buffer->setFloat(i, 9.0f);
  };
  const std::vector<float> five = {1, 2, 3, 4, 5};

  fill();
  // The last argument clears what follows the copied run: elements 2 to 6 are written and 7 to 9
  // become zero. Those before the offset are never touched.
  ANEMemoryOptimizer::optimizedCopy(five, *buffer, 2, true);
  EXPECT_EQ(denseFloats(*buffer, 10), (std::vector<float>{9, 9, 1, 2, 3, 4, 5, 0, 0, 0}));
  fill();
  ANEMemoryOptimizer::optimizedCopy(five, *buffer, 2, false);
  EXPECT_EQ(denseFloats(*buffer, 10), (std::vector<float>{9, 9, 1, 2, 3, 4, 5, 9, 9, 9}));
  fill();
  // Room is left for 10 − 8 = 2 values, and the other three are dropped without an error.
  ANEMemoryOptimizer::optimizedCopy(five, *buffer, 8, true);  // cut at the end
  EXPECT_EQ(denseFloats(*buffer, 10), (std::vector<float>{9, 9, 9, 9, 9, 9, 9, 9, 1, 2}));
  fill();
  ANEMemoryOptimizer::optimizedCopy(std::span(five).first(3), *buffer, 0, true);  // a slice
  EXPECT_EQ(denseFloats(*buffer, 10), (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));

  // Offsets outside [0, count] write nothing.
  for (int64_t offset : {int64_t{11}, int64_t{-1}, INT64_MAX}) {
    fill();
    ANEMemoryOptimizer::optimizedCopy(five, *buffer, offset, true);
    EXPECT_EQ(denseFloats(*buffer, 10), std::vector<float>(10, 9.0f)) << offset;
  }
  fill();
  // The offset equal to the count is within range, but nothing is left to copy or clear.
  ANEMemoryOptimizer::optimizedCopy(five, *buffer, 10, true);
  EXPECT_EQ(denseFloats(*buffer, 10), std::vector<float>(10, 9.0f));

  // Padded rows do not interrupt the run: [2, 5] has row stride 16.
  ANEMemoryOptimizer optimizer;
  auto padded = optimizer.createAlignedArray({2, 5}, float32);
  // The 12 values are cut to the 10 elements of the shape, not to the larger storage. They fill
  // storage 0 to 9 in one run, while element (1, 0) lives at storage 16.
  ANEMemoryOptimizer::optimizedCopy(std::vector<float>(12, 1.0f), *padded, 0, false);
  EXPECT_EQ(denseFloats(*padded, 11), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(padded->floatAt(4), 1.0f);  // (0, 4)
  EXPECT_EQ(padded->floatAt(5), 0.0f);  // (1, 0) sits behind the row padding

  auto half = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
  ANEMemoryOptimizer::optimizedCopy(five, *half, 0, true);
  // Looks at the raw half-precision bits: no float data was written into an array of another type.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(half->float16Pointer()[i], 0u);
}

TEST(ZeroCopyDiarizerFeatureProviderTests, ChainAndBatch) {
  auto audio = MLMultiArray::make({1, 4}, float32);
  auto segments = MLMultiArray::make({1, 2, 7}, float32);
  const ZeroCopyDiarizerFeatureProvider output({{"segments", MLFeatureValue(segments)}});
  EXPECT_EQ(output.featureNames(), (std::set<std::string>{"segments"}));
  EXPECT_FALSE(output.featureValue("audio").has_value());

  // The output's "segments" array goes in under the name "mask" and wins over the additional
  // feature of that name, while "waveform" passes through.
  auto chained = ZeroCopyDiarizerFeatureProvider::chain(
      output, "segments", "mask", {{"waveform", MLFeatureValue(audio)}, {"mask", MLFeatureValue(audio)}});
  ASSERT_NE(chained, nullptr);
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"mask", "waveform"}));
  EXPECT_EQ(chained->multiArray("mask"), segments);  // the same array, not a copy
  EXPECT_EQ(chained->multiArray("waveform"), audio);
  // A missing output feature gives a null pointer, not an exception, so callers have to check the
  // result.
  EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(output, "embedding", "mask"), nullptr);

  std::vector<std::shared_ptr<MLMultiArray>> waveforms = {MLMultiArray::make({4}, float32),
                                                          MLMultiArray::make({4}, float32),
                                                          MLMultiArray::make({4}, float32)};
  std::vector<std::shared_ptr<MLMultiArray>> masks = {MLMultiArray::make({2}, float32),
                                                      MLMultiArray::make({2}, float32)};
  // Waveforms and masks are paired by index and the shorter list sets the count, so the third
  // waveform is left out.
  const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
  ASSERT_EQ(batch.count(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(batch.features(i)->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_EQ(batch.features(i)->multiArray("waveform"), waveforms[i]);
    EXPECT_EQ(batch.features(i)->multiArray("mask"), masks[i]);
  }
}
