/*
 * Drives an array pool through taking, returning, prewarming and clearing, then checks the fill
 * methods of the arrays themselves. Pool state is read back through pooledCount and keyCount,
 * where a key is a shape plus an element type, and log text through a ScopedLogCapture that is set
 * up before the cache is used. The limit and prewarm tests start from a fresh cache because the
 * number of keys decides how many arrays a key may hold.
 */
#include <gtest/gtest.h>

#include "Sonmark/Foundation/MLArrayCache.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using sonmark::testing::ScopedLogCapture;

namespace {
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
}  // namespace

TEST(MLArrayCacheTests, ReusesLastInFirstOutAndZeroesFloat32) {
  ScopedLogCapture log;
  MLArrayCache cache;
  auto first = cache.getArray({1, 20}, f32);
  EXPECT_EQ(first->shape(), (std::vector<int64_t>{1, 20}));
  // A row of 20 floats takes 80 bytes; the expected stride of 32 floats is 128 bytes, the next
  // multiple of 64.
  EXPECT_EQ(first->strides(), (std::vector<int64_t>{32, 1}));
  EXPECT_EQ(reinterpret_cast<std::size_t>(first->dataPointer()) % 64, 0u);
  auto second = cache.getArray({1, 20}, f32);
  EXPECT_NE(first, second);
  // Distinct non-zero fills make sure that the zeros read after reuse come from the cache and not
  // from a fresh allocation.
  first->resetData(3.0f);
  second->resetData(4.0f);
  cache.returnArray(first);
  cache.returnArray(second);
  EXPECT_EQ(cache.pooledCount({1, 20}, f32), 2u);
  EXPECT_TRUE(log.sink().contains("Returned array to cache for shape: [1, 20]"));

  auto again = cache.getArray({1, 20}, f32);
  EXPECT_EQ(again, second);
  for (std::size_t i = 0; i < again->count(); ++i) ASSERT_EQ(again->floatAt(i), 0.0f);
  // Taking an array removes it from the pool, so the one returned earlier comes next and the count
  // drops to 0.
  EXPECT_EQ(cache.getArray({1, 20}, f32), first);
  EXPECT_EQ(cache.pooledCount({1, 20}, f32), 0u);

  // Other element types keep their contents.
  auto ints = cache.getArray({3}, i32);
  ints->reset(7);
  cache.returnArray(ints);
  auto intsAgain = cache.getArray({3}, i32);
  EXPECT_EQ(intsAgain, ints);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(intsAgain->int32At(i), 7);
}

TEST(MLArrayCacheTests, PerKeyLimitsShrinkWithTheNumberOfKeys) {
  MLArrayCache cache;
  // With one key the limit is 100 / 1, so the last of the 101 returns is dropped.
  for (int i = 0; i < 101; ++i) cache.returnArray(MLMultiArray::make({2}, f32));
  EXPECT_EQ(cache.pooledCount({2}, f32), 100u);

  // A second key: its limit is 50, and the first key gets no more while it holds 50 or more.
  for (int i = 0; i < 60; ++i) cache.returnArray(MLMultiArray::make({3}, f32));
  EXPECT_EQ(cache.pooledCount({3}, f32), 50u);
  cache.returnArray(MLMultiArray::make({2}, f32));
  // A lowered limit refuses new arrays but does not trim those already pooled, so the first key
  // still holds 100.
  EXPECT_EQ(cache.pooledCount({2}, f32), 100u);

  // A third key: 100 / 3 = 33.
  for (int i = 0; i < 40; ++i) cache.returnArray(MLMultiArray::make({4}, i32));
  EXPECT_EQ(cache.pooledCount({4}, i32), 33u);
  EXPECT_EQ(cache.keyCount(), 3u);
}

TEST(MLArrayCacheTests, PrewarmCounts) {
  ScopedLogCapture log;
  MLArrayCache cache;
  cache.prewarm({{{1, 8}, f32}});
  EXPECT_EQ(cache.pooledCount({1, 8}, f32), 5u);
  cache.prewarm({{{1, 8}, f32}});
  EXPECT_EQ(cache.pooledCount({1, 8}, f32), 5u);  // replaced, not added
  EXPECT_TRUE(log.sink().contains("Pre-warming cache with 1 shapes"));

  std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>> shapes;
  for (int64_t i = 1; i <= 21; ++i) shapes.push_back({{i}, f32});
  cache.prewarm(shapes);
  // The counts fit the smaller of 5 and 100 divided by the number of pairs: 100 / 21 is 4 in
  // integer division.
  EXPECT_EQ(cache.pooledCount({1}, f32), 4u);
  EXPECT_EQ(cache.pooledCount({21}, f32), 4u);

  // 101 pairs: each key ends with an empty list, including one filled before.
  shapes.clear();
  for (int64_t i = 0; i < 100; ++i) shapes.push_back({{i + 100}, f32});
  shapes.push_back({{1, 8}, f32});
  cache.prewarm(shapes);
  // 100 / 101 is 0, and the empty list replaces the five arrays pooled by the first prewarm.
  EXPECT_EQ(cache.pooledCount({1, 8}, f32), 0u);
  EXPECT_EQ(cache.pooledCount({150}, f32), 0u);

  // Emptying the sink lets the next check compare the whole list of messages and so prove that
  // nothing else is logged.
  log.sink().clear();
  cache.prewarm({});
  EXPECT_EQ(log.sink().messages(), std::vector<std::string>{"Pre-warming cache with 0 shapes"});

  // A failing pair is logged and leaves its key as it was.
  cache.prewarm({{{-1}, f32}, {{5}, f32}});
  EXPECT_TRUE(log.sink().contains("Failed to pre-warm shape [-1]: ANE memory allocation error: "));
  // The failed first pair does not stop the second, which gets its usual five.
  EXPECT_EQ(cache.pooledCount({5}, f32), 5u);
}

TEST(MLArrayCacheTests, ClearEmptiesThePoolAndResetsTheLimit) {
  ScopedLogCapture log;
  MLArrayCache cache;
  auto array = cache.getArray({6}, f32);
  cache.returnArray(array);
  cache.returnArray(MLMultiArray::make({7}, f32));
  cache.clear();
  EXPECT_EQ(cache.keyCount(), 0u);
  EXPECT_TRUE(log.sink().contains("Cache cleared"));
  // Holding the old array keeps its address in use, so a new allocation cannot compare equal by
  // chance.
  EXPECT_NE(cache.getArray({6}, f32), array);
  // If the two keys from before the clear still counted, the limit here would be 100 / 3 = 33.
  for (int i = 0; i < 100; ++i) cache.returnArray(MLMultiArray::make({8}, f32));
  EXPECT_EQ(cache.pooledCount({8}, f32), 100u);
}

TEST(MLArrayCacheTests, SharedPoolIsOneInstance) {
  EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
  EXPECT_EQ(sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MLArrayCacheTests, KeysCompareAndHashByShapeAndType) {
  MLArrayCache::CacheKey a{{1, 2}, f32};
  MLArrayCache::CacheKey b{{1, 2}, f32};
  MLArrayCache::CacheKey c{{1, 2}, i32};
  MLArrayCache::CacheKey d{{2, 1}, f32};
  EXPECT_EQ(a, b);
  // Equal keys must hash alike for a hash lookup to work; unequal keys may collide, so no test
  // demands different hashes.
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
}

TEST(MLMultiArrayFillTests, ResetFillsLogicalElementsOnly) {
  struct Case {
    MLMultiArrayDataType type;
    // Whether reset writes this element type; for the types marked false the call leaves the old
    // values in place.
    bool changes;
  };
  for (const auto& c : {Case{f32, true}, Case{i32, true}, Case{MLMultiArrayDataType::float16, false},
                        Case{MLMultiArrayDataType::float64, false}}) {
    SCOPED_TRACE(dataTypeName(c.type));
    // Padded [3, 5]: 15 elements across 48 slots.
    auto array = MLMultiArray::make({3, 5}, c.type, {16, 1});
    for (std::size_t i = 0; i < 15; ++i) array->setDouble(i, 1.0);
    array->reset(7);
    for (std::size_t i = 0; i < 15; ++i) ASSERT_EQ(array->doubleAt(i), c.changes ? 7.0 : 1.0) << i;
    // Padding stays zero.
    auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
    const std::size_t size = elementByteSize(c.type);
    // Rows start at slots 0, 16 and 32 and fill five slots, so these are the first and last slots
    // of the gaps 5 to 15 and 21 to 31.
    for (std::size_t slot : {5, 15, 21, 31}) {
      for (std::size_t b = 0; b < size; ++b) ASSERT_EQ(bytes[slot * size + b], 0) << slot;
    }
  }
}

TEST(MLMultiArrayFillTests, ResetDataTakesBothPaths) {
  auto contiguous = MLMultiArray::make({2, 3}, f32);
  contiguous->resetData(2.5);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(contiguous->floatAt(i), 2.5f);
  auto padded = MLMultiArray::make({2, 3}, f32, {16, 1});
  padded->resetData(-1.0);
  // Element 5 is row 1, column 2, stored in slot 16 + 2 = 18, while slot 3 below is the first
  // padding slot after row 0.
  EXPECT_EQ(padded->floatAt(5), -1.0f);
  EXPECT_EQ(padded->float32Pointer()[3], 0.0f);
  auto half = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
  half->resetData(0.5);
  EXPECT_EQ(half->floatAt(3), 0.5f);
  auto doubles = MLMultiArray::make({2}, MLMultiArrayDataType::float64);
  doubles->resetData(0.1);
  // The exact comparison with 0.1 would fail if the value passed through a float on its way.
  EXPECT_EQ(doubles->doubleAt(1), 0.1);
}
