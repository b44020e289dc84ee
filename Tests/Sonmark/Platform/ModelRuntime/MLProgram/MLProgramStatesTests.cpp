/*
 * Loads small MIL programs and runs predictions on them to check three things: how states carry
 * values between calls, how a bundle with two functions picks the one to run, and which shapes a
 * flexible input takes. The state tests make a state from the model, pass it to successive
 * predictions and look at both the outputs and the state's own arrays. Some compare data pointers
 * as well as values, since the numbers alone don't show whether an update reused a buffer or
 * copied it. Refusals are checked through the text of the MLModelError raised at load or at
 * prediction.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using testing::errorText;
using testing::floatArray;
using testing::floatValues;
using testing::loadMILProgram;
using testing::milFunction;
using testing::predict;

// Values go in by flat index, so there must be no more of them than the shape has elements. A
// value that fp16 can't hold exactly would not compare equal later; the ones passed in these tests
// are small integers and halves.
std::shared_ptr<MLMultiArray> halfArray(std::vector<int64_t> shape, const std::vector<float>& values) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float16);
  for (std::size_t i = 0; i < values.size(); ++i) array->setFloat(i, values[i]);
  return array;
}

// States

TEST(MLProgramStatesTest, AStateWrittenTwiceIsReadBetweenTheWrites) {
  // Nothing but the state links 'between' to the first write: no operand leads from one to the
  // other. The reads and writes must therefore run in the order of the text. If both writes ran
  // before the read, 'between' would show [2, 4] in the first call instead of [1, 2].
  const std::string program =
      milFunction("tensor<fp16, [1, 2]> x, state<tensor<fp16, [1, 2]>> total",
                  {R"(tensor<fp16, [1, 2]> before = read_state(input = total)[name = string("before")];)",
                   R"(tensor<fp16, [1, 2]> sum = add(x = before, y = x)[name = string("sum")];)",
                   R"(write_state(data = sum, input = total)[name = string("first")];)",
                   R"(tensor<fp16, [1, 2]> between = read_state(input = total)[name = string("between")];)",
                   R"(tensor<fp16, [1, 2]> twice = add(x = between, y = between)[name = string("twice")];)",
                   R"(write_state(data = twice, input = total)[name = string("second")];)",
                   R"(tensor<fp16, [1, 2]> after = read_state(input = total)[name = string("after")];)"},
                  "between, after");
  const auto model = loadMILProgram(program);
  // A new state starts as zeros, which the first expected row relies on: 'between' is 0 + x.
  auto state = model->makeState();
  // total after each prediction: (0 + [1, 2]) · 2 = [2, 4], then ([2, 4] + [0.5, -1]) · 2 = [5, 6].
  for (const auto& [input, between, after] :
       std::vector<std::tuple<std::vector<float>, std::vector<float>, std::vector<float>>>{
           {{1, 2}, {1, 2}, {2, 4}}, {{0.5f, -1}, {2.5f, 3}, {5, 6}}}) {
    // The same state object goes into both calls; that is what carries [2, 4] over into the second
    // one.
    const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", halfArray({1, 2}, input)}}), *state);
    EXPECT_EQ(floatValues(*output->multiArray("between")), between);
    EXPECT_EQ(floatValues(*output->multiArray("after")), after);
    // The state's array must agree with the last read in the program, so the caller sees the
    // second write and not the first.
    EXPECT_EQ(floatValues(*state->multiArray("total")), after);
  }
}

TEST(MLProgramStatesTest, AStateNeverWrittenKeepsItsBuffer) {
  // The write to 'steps' has no output, and 'y' doesn't depend on it. It still has to run, so a
  // pass that keeps only what the outputs need would break the count checked at the end.
  const std::string program =
      milFunction("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> scale, state<tensor<fp16, [2]>> steps",
                  {R"(tensor<fp16, [2]> s = read_state(input = scale)[name = string("s")];)",
                   R"(tensor<fp16, [2]> y = mul(x = s, y = x)[name = string("y")];)",
                   R"(tensor<fp16, [2]> n = read_state(input = steps)[name = string("n")];)",
                   R"(tensor<fp16, [2]> m = add(x = n, y = x)[name = string("m")];)",
                   R"(write_state(data = m, input = steps)[name = string("count")];)"},
                  "y");
  const auto model = loadMILProgram(program);
  auto state = model->makeState();
  // The caller fills the state no op writes; it stays the buffer the caller filled.
  const auto scale = state->multiArray("scale");
  scale->setFloat(0, 3);
  scale->setFloat(1, -0.5f);
  for (const float step : {1.0f, 2.0f}) {
    const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", halfArray({2}, {step, 2})}}), *state);
    // The second element is -0.5·2 = -1 in both calls, while the first follows the step: 3, then
    // 6.
    EXPECT_EQ(floatValues(*output->multiArray("y")), (std::vector<float>{3 * step, -1}));
    // The array is fetched from the state again after each call, so a state that had swapped in
    // another buffer would show here even with equal values.
    EXPECT_EQ(state->multiArray("scale")->dataPointer(), scale->dataPointer());
  }
  // Two calls add [1, 2] and [2, 2] to zeros.
  EXPECT_EQ(floatValues(*state->multiArray("steps")), (std::vector<float>{3, 4}));
}

TEST(MLProgramStatesTest, Float32ProgramsCastAroundFloat16States) {
  // The program computes in fp32 but the state holds fp16, so the value read is widened before the
  // add and the sum is narrowed before the write. 'y' is taken ahead of the narrowing and keeps
  // its full precision.
  const std::string program =
      milFunction("tensor<fp32, [2]> x, state<tensor<fp16, [2]>> cache",
                  {R"(tensor<fp16, [2]> held = read_state(input = cache)[name = string("held")];)",
                   R"(string to_fp32 = const()[name = string("to_fp32"), val = string("fp32")];)",
                   R"(tensor<fp32, [2]> wide = cast(dtype = to_fp32, x = held)[name = string("wide")];)",
                   R"(tensor<fp32, [2]> y = add(x = wide, y = x)[name = string("y")];)",
                   R"(string to_fp16 = const()[name = string("to_fp16"), val = string("fp16")];)",
                   R"(tensor<fp16, [2]> narrow = cast(dtype = to_fp16, x = y)[name = string("narrow")];)",
                   R"(write_state(data = narrow, input = cache)[name = string("keep")];)"},
                  "y");
  const auto model = loadMILProgram(program);
  // The casts around the state must not leak into the interface: the output is described as the
  // fp32 that the program declares.
  EXPECT_EQ(model->description().outputs[0].multiArrayConstraint->dataType, MLMultiArrayDataType::float32);
  auto state = model->makeState();
  // 1 + 2^-12 is kept in fp32 by the output, and is 1 in the fp16 state.
  const float small = 1.000244140625f;
  // The state is still zero, so the output is x itself. Neighbouring fp16 values just above 1 lie
  // 2^-10 apart, and 2^-12 is a quarter of that, so the state's copy rounds down to 1.
  const auto first = model->prediction(MLDictionaryFeatureProvider({{"x", floatArray({2}, {small, -2})}}), *state);
  EXPECT_EQ(floatValues(*first->multiArray("y")), (std::vector<float>{small, -2}));
  EXPECT_EQ(floatValues(*state->multiArray("cache")), (std::vector<float>{1, -2}));
  EXPECT_EQ(state->multiArray("cache")->dataType(), MLMultiArrayDataType::float16);
  const auto second = model->prediction(MLDictionaryFeatureProvider({{"x", floatArray({2}, {small, 0.5f})}}), *state);
  // The sum starts from the rounded 1, giving 2 + 2^-12. Had the state kept the fp32 value, the
  // result would be 2 + 2^-11.
  EXPECT_EQ(floatValues(*second->multiArray("y")), (std::vector<float>{1 + small, -1.5f}));
}

TEST(MLProgramStatesTest, AKeyValueCacheFillsOneRowAPrediction) {
  // read_state → slice_update at the position the caller gives → write_state, as decoders do.
  const std::string program = milFunction(
      "tensor<fp16, [1, 1, 2]> key, tensor<int32, [1]> position, state<tensor<fp16, [1, 3, 2]>> k_cache",
      {R"(tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];)",
       R"(tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];)",
       R"(tensor<int32, [1]> two = const()[name = string("two"), val = tensor<int32, [1]>([2])];)",
       R"(tensor<int32, [1]> next = add(x = position, y = one)[name = string("next")];)",
       R"(tensor<int32, [3]> begin = concat(axis = int32(0), interleave = bool(false), values = (zero, position, zero))[name = string("begin")];)",
       R"(tensor<int32, [3]> end = concat(axis = int32(0), interleave = bool(false), values = (one, next, two))[name = string("end")];)",
       R"(tensor<fp16, [1, 3, 2]> cache = read_state(input = k_cache)[name = string("cache")];)",
       R"(tensor<fp16, [1, 3, 2]> updated = slice_update(begin = begin, end = end, update = key, x = cache)[name = string("updated")];)",
       R"(write_state(data = updated, input = k_cache)[name = string("store")];)",
       R"(tensor<fp16, [1, 3, 2]> keys = read_state(input = k_cache)[name = string("keys")];)"},
      "keys");
  const auto model = loadMILProgram(program);
  auto state = model->makeState();
  // One flat [1, 3, 2] cache per call: the row just written joins the earlier ones, and rows not
  // reached yet stay zero.
  const std::vector<std::vector<float>> expected = {{1, -1, 0, 0, 0, 0}, {1, -1, 2, -2, 0, 0}, {1, -1, 2, -2, 3, -3}};
  // The key is [step + 1, -(step + 1)], never zero, so a written row can't be mistaken for an
  // empty one.
  for (int step = 0; step < 3; ++step) {
    const float key = static_cast<float>(step + 1);
    const auto output = model->prediction(MLDictionaryFeatureProvider({{"key", halfArray({1, 1, 2}, {key, -key})},
                                                                       {"position", testing::int32Array({1}, {step})}}),
                                          *state);
    EXPECT_EQ(floatValues(*output->multiArray("keys")), expected[static_cast<std::size_t>(step)]);
    // The state as the caller sees it must match the 'keys' that the program read back.
    EXPECT_EQ(floatValues(*state->multiArray("k_cache")), expected[static_cast<std::size_t>(step)]);
  }
}

TEST(MLProgramStatesTest, ACacheReadOnceAndWrittenBackIsUpdatedInItsOwnBuffer) {
  // The cache's old contents go out as well in the second program: there the update must copy.
  for (const bool readElsewhere : {false, true}) {
    SCOPED_TRACE(readElsewhere ? "the old contents are read too" : "only the update reads them");
    // 'again' is a second update that writes nothing: its begin and end are both 'next' and its
    // update has no elements. At the last position next is 3, the very end of the axis, which must
    // still be accepted. It also makes the written value the end of a chain of two updates, which
    // has to stay in one buffer just as a single update does.
    std::vector<std::string> body = {
        R"(tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];)",
        R"(tensor<int32, [1]> next = add(x = position, y = one)[name = string("next")];)",
        R"(tensor<fp32, [3]> cache = read_state(input = k_cache)[name = string("cache")];)",
        R"(tensor<fp32, [3]> updated = slice_update(begin = position, end = next, update = key, x = cache)[name = string("updated")];)",
        R"(tensor<fp32, [3]> again = slice_update(begin = next, end = next, update = tensor<fp32, [0]>([]), x = updated)[name = string("again")];)",
        R"(write_state(data = again, input = k_cache)[name = string("store")];)",
        R"(tensor<fp32, [1]> y = mul(x = key, y = fp32(0x1p+1))[name = string("y")];)"};
    // The extra op hands out the value read before the update. Writing in place without keeping a
    // copy would make 'old' show the new row too.
    if (readElsewhere) body.push_back(R"(tensor<fp32, [3]> old = identity(x = cache)[name = string("old")];)");
    const auto model = loadMILProgram(milFunction("tensor<fp32, [1]> key, tensor<int32, [1]> position, state<tensor<fp32, [3]>> k_cache",
                                                  body, readElsewhere ? "y, old" : "y"));
    auto state = model->makeState();
    // Taken before the first prediction, so the first call's update is held to the same buffer as
    // the later ones.
    const void* buffer = state->multiArray("k_cache")->dataPointer();
    const std::vector<std::vector<float>> expected = {{1, 0, 0}, {1, 2, 0}, {1, 2, 3}};
    for (int step = 0; step < 3; ++step) {
      const auto output = model->prediction(
          MLDictionaryFeatureProvider({{"key", floatArray({1}, {static_cast<float>(step + 1)})},
                                       {"position", testing::int32Array({1}, {step})}}),
          *state);
      EXPECT_EQ(floatValues(*state->multiArray("k_cache")), expected[static_cast<std::size_t>(step)]);
      if (readElsewhere) {
        // 'old' lags one call behind the state: zeros at step 0, then the cache that the previous
        // call left. At step 1 it is [1, 0, 0] while the state is already [1, 2, 0].
        const std::vector<float> before = step == 0 ? std::vector<float>{0, 0, 0} : expected[static_cast<std::size_t>(step - 1)];
        EXPECT_EQ(floatValues(*output->multiArray("old")), before);
      } else {
        // The pointer is compared just in the variant where nothing else needs the old contents;
        // the other one is checked by its values.
        EXPECT_EQ(state->multiArray("k_cache")->dataPointer(), buffer);
      }
    }
  }
}

TEST(MLProgramStatesTest, AFailedPredictionLeavesAStateUpdatedInItsOwnBufferAsItWas) {
  // The cache's row is updated first; then a gather of the caller's index fails when it is out
  // of range, or the program makes 'y' of another shape than it declares. A call that fails
  // leaves the cache as it was, and one that succeeds still writes into the cache's own buffer.
  struct Program {
    // Goes into the trace of a failing check.
    std::string label;
    std::string declared;  // the shape the program and its description give 'y'
    std::vector<int32_t> indices;  // one call each
    // Has to be as long as indices, since both are read with the same call number.
    std::vector<std::string> errors;  // by call; empty for a call that succeeds
  };
  // The table has two entries, so 0 and 1 pick one, while 5 lies past the end and -9 is out of
  // range even when counted back from the end. Failing and good calls alternate, which shows that
  // a good call still works after a failed one. In the second program the gather gives one element
  // where [2] is declared, so both calls fail and the cache must stay zero.
  const std::vector<Program> programs = {
      {"an index out of range", "[1]", {0, 5, 1, -9}, {"", "prediction failed", "", "prediction failed"}},
      {"an output of another shape", "[2]", {0, 1}, {"output 'y' has shape [1], which the model does not declare (declared [2])",
                                                     "output 'y' has shape [1]"}},
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program.label);
    // The write to the state stands before the gather and the 'y' that can fail. An update made in
    // place has then already touched the cache when the error comes up, and has to be undone or
    // held back.
    const auto model = loadMILProgram(milFunction(
        "tensor<fp32, [1]> key, tensor<int32, [1]> position, tensor<int32, [1]> index, state<tensor<fp32, [3]>> k_cache",
        {R"(tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];)",
         R"(tensor<int32, [1]> next = add(x = position, y = one)[name = string("next")];)",
         R"(tensor<fp32, [3]> cache = read_state(input = k_cache)[name = string("cache")];)",
         R"(tensor<fp32, [3]> updated = slice_update(begin = position, end = next, update = key, x = cache)[name = string("updated")];)",
         R"(write_state(data = updated, input = k_cache)[name = string("store")];)",
         R"(tensor<fp32, [2]> table = const()[name = string("table"), val = tensor<fp32, [2]>([0x1p+0, 0x1p+1])];)",
         R"(tensor<fp32, [1]> picked = gather(axis = int32(0), indices = index, x = table)[name = string("picked")];)",
         "tensor<fp32, " + program.declared + R"(> y = mul(x = picked, y = key)[name = string("y")];)"},
        "y"));
    auto state = model->makeState();
    const void* buffer = state->multiArray("k_cache")->dataPointer();
    // The test's own copy of what the state should hold, changed after a successful call and at no
    // other time.
    std::vector<float> cache = {0, 0, 0};
    int32_t position = 0;
    for (std::size_t call = 0; call < program.indices.size(); ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      // Position and key move on together after a success, so a failed call is followed by one
      // aimed at the same row. In the first program call 1 fails on row 1 with key 2, and call 2
      // then writes that 2, giving [1, 2, 0].
      const float key = static_cast<float>(position + 1);
      const MLDictionaryFeatureProvider inputs({{"key", floatArray({1}, {key})},
                                                {"position", testing::int32Array({1}, {position})},
                                                {"index", testing::int32Array({1}, {program.indices[call]})}});
      if (program.errors[call].empty()) {
        const auto output = model->prediction(inputs, *state);
        // The table is [1, 2], so index i picks i + 1; call 2 has key 2 and index 1 and gives 4.
        EXPECT_EQ(floatValues(*output->multiArray("y")), (std::vector<float>{key * (program.indices[call] + 1.0f)}));
        cache[static_cast<std::size_t>(position++)] = key;
      } else {
        EXPECT_NE(errorText<MLModelError>([&] { model->prediction(inputs, *state); }).find(program.errors[call]),
                  std::string::npos);
      }
      // Both checks run after good and failed calls alike: restoring the values by putting another
      // buffer into the state would still fail the second one.
      EXPECT_EQ(floatValues(*state->multiArray("k_cache")), cache);
      EXPECT_EQ(state->multiArray("k_cache")->dataPointer(), buffer);
    }
  }
}

TEST(MLProgramStatesTest, ACacheInputHandedBackIsUpdatedInTheArrayItGoesTo) {
  // A cache passed as an input and handed back updated by two slice_updates: a row at the
  // caller's position, then a strided pair of it, the second overwriting part of the first. The
  // bounds are concatenated from constants and the position, as converters build them.
  const auto model = loadMILProgram(milFunction(
      "tensor<fp32, [2, 3]> cache, tensor<fp32, [1, 3]> row, tensor<int32, [1]> position",
      {R"(tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];)",
       R"(tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];)",
       R"(tensor<int32, [1]> three = const()[name = string("three"), val = tensor<int32, [1]>([3])];)",
       R"(int32 at = squeeze(x = position)[name = string("at")];)",
       R"(tensor<int32, [1]> row_at = reshape(shape = one, x = at)[name = string("row_at")];)",
       R"(tensor<int32, [1]> next = add(x = position, y = one)[name = string("next")];)",
       R"(tensor<int32, [2]> begin = concat(axis = int32(0), interleave = bool(false), values = (row_at, zero))[name = string("begin")];)",
       R"(tensor<int32, [2]> end = concat(axis = int32(0), interleave = bool(false), values = (next, three))[name = string("end")];)",
       R"(tensor<fp32, [2, 3]> filled = slice_update(begin = begin, end = end, update = row, x = cache)[name = string("filled")];)",
       R"(tensor<fp32, [2, 3]> updated = slice_update(begin = begin, end = end, stride = tensor<int32, [2]>([1, 2]), update = tensor<fp32, [1, 2]>([[0x1.cp+2, 0x1p+3]]), x = filled)[name = string("updated")];)",
       R"(tensor<fp32, [1, 3]> doubled = mul(x = row, y = fp32(0x1p+1))[name = string("doubled")];)"},
      "updated, doubled"));
  const std::vector<float> before = {0, 1, 2, 3, 4, 5};
  const std::vector<float> after = {0, 1, 2, 7, 11, 8};  // row 1 = [10, 11, 12], then [7, _, 8]
  // Where the caller wants 'updated' to go: into the very array passed as the cache, into another
  // packed array, into one with gaps between its rows, or nowhere in particular.
  enum class Backing { theInput, another, anotherPadded, none };
  for (const Backing backing : {Backing::theInput, Backing::another, Backing::anotherPadded, Backing::none}) {
    // The trace shows the backing as its number in the enum, 0 for theInput to 3 for none.
    SCOPED_TRACE(static_cast<int>(backing));
    // Made anew for each round, because the round with theInput overwrites it.
    const auto cache = floatArray({2, 3}, before);
    MLPredictionOptions options;
    if (backing == Backing::theInput) options.outputBackings["updated"] = cache;
    // Filled with 9s so that row 0, which neither update touches, comes out right only if the old
    // cache is copied in first.
    if (backing == Backing::another) options.outputBackings["updated"] = floatArray({2, 3}, {9, 9, 9, 9, 9, 9});
    if (backing == Backing::anotherPadded) {
      // Strides {4, 1} leave one unused element after each row of three, so the second row starts
      // at element 4 and the six values can't be copied as one block.
      options.outputBackings["updated"] = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {4, 1});
    }
    const auto output = model->prediction(
        MLDictionaryFeatureProvider({{"cache", cache}, {"row", floatArray({1, 3}, {10, 11, 12})},
                                     {"position", testing::int32Array({1}, {1})}}),
        options);
    const auto updated = output->multiArray("updated");
    EXPECT_EQ(floatValues(*updated), after);
    // 'doubled' has no backing in any round and must come out right beside an output that has one.
    EXPECT_EQ(floatValues(*output->multiArray("doubled")), (std::vector<float>{20, 22, 24}));
    if (backing == Backing::none) {
      // Without a backing the result needs memory of its own, or the update would have written
      // into the caller's input.
      EXPECT_NE(updated->dataPointer(), cache->dataPointer());
    } else {
      EXPECT_EQ(updated->dataPointer(), options.outputBackings["updated"]->dataPointer());
    }
    // The caller's input changes just when the caller named it as the backing; in the other rounds
    // it keeps its values.
    EXPECT_EQ(floatValues(*cache), backing == Backing::theInput ? after : before);
  }
}

TEST(MLProgramStatesTest, OutputsThatPassOnAnInputOrAStateAreArraysOfTheirOwn) {
  // The input itself, a reshape and a slice of it, and the state as read: each would view the
  // caller's memory, which the caller writes after the call.
  const auto model = loadMILProgram(milFunction(
      "tensor<fp32, [4]> x, state<tensor<fp32, [4]>> memory",
      {R"(tensor<fp32, [4]> old = read_state(input = memory)[name = string("old")];)",
       R"(tensor<fp32, [2, 2]> square = reshape(shape = tensor<int32, [2]>([2, 2]), x = x)[name = string("square")];)",
       R"(tensor<fp32, [2]> part = slice_by_index(begin = tensor<int32, [1]>([1]), end = tensor<int32, [1]>([3]), x = x)[name = string("part")];)"},
      "x, old, square, part"));
  // The state is filled through its own array with 10 to 13, which differ from the values of x, so
  // a mixed-up output would show.
  auto state = model->makeState();
  const auto memory = state->multiArray("memory");
  for (std::size_t i = 0; i < 4; ++i) memory->setFloat(i, 10.0f + static_cast<float>(i));
  const auto x = floatArray({4}, {1, 2, 3, 4});
  const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", x}}), *state);
  // Overwrites both sources after the call. An output that still looked into one of them would now
  // read -1.
  for (std::size_t i = 0; i < 4; ++i) {
    x->setFloat(i, -1);
    memory->setFloat(i, -1);
  }
  EXPECT_EQ(floatValues(*output->multiArray("x")), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(floatValues(*output->multiArray("old")), (std::vector<float>{10, 11, 12, 13}));
  EXPECT_EQ(floatValues(*output->multiArray("square")), (std::vector<float>{1, 2, 3, 4}));
  // The slice runs from 1 up to but not including 3, so it holds the second and third elements.
  EXPECT_EQ(floatValues(*output->multiArray("part")), (std::vector<float>{2, 3}));
}

TEST(MLProgramStatesTest, AStateStaysApartFromWhatItWasSetFrom) {
  // The state is set from a weight, then from the caller's input; writing into one of them
  // afterwards must not reach the other.
  const std::string program = milFunction(
      "tensor<fp32, [2]> x, state<tensor<fp32, [2]>> memory, state<tensor<fp32, [2]>> seen",
      {R"(tensor<fp32, [2]> last = read_state(input = memory)[name = string("last")];)",
       R"(tensor<fp32, [2]> y = add(x = last, y = x)[name = string("y")];)",
       R"(tensor<fp32, [2]> reset = const()[name = string("reset"), val = tensor<fp32, [2]>([0x1p+0, 0x1p+1])];)",
       R"(write_state(data = reset, input = memory)[name = string("restart")];)",
       R"(write_state(data = x, input = seen)[name = string("remember")];)"},
      "y");
  const auto model = loadMILProgram(program);
  auto state = model->makeState();
  const auto input = floatArray({2}, {0, 0});
  // This first call leaves 'memory' at [1, 2] and 'seen' at [0, 0], the starting point of the
  // loop.
  model->prediction(MLDictionaryFeatureProvider({{"x", input}}), *state);
  for (const float written : {7.0f, -3.0f}) {
    // If the state shared its buffer with the constant, this would change the constant as well,
    // and the next restart would bring back [7, 2].
    state->multiArray("memory")->setFloat(0, written);
    input->setFloat(1, written);
    // Checked before the next prediction: 'seen' must still hold the x of the last call, although
    // the input has changed since. That is [0, 0] in the first round and [0, 7] in the second.
    EXPECT_EQ(floatValues(*state->multiArray("seen")), (std::vector<float>{0, written == 7 ? 0.0f : 7.0f}));
    const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", input}}), *state);
    // In the first round 'memory' is [7, 2] and x is [0, 7], so y is [7, 9]; in the second they
    // are [-3, 2] and [0, -3], giving [-3, -1].
    EXPECT_EQ(floatValues(*output->multiArray("y")), (std::vector<float>{written, 2 + written}));
    EXPECT_EQ(floatValues(*state->multiArray("memory")), (std::vector<float>{1, 2}));
  }
}

TEST(MLProgramStatesTest, RefusesStatesReadOrWrittenAsAnotherType) {
  struct Refusal {
    std::string signature;
    std::string statement;
    std::string error;
  };
  // Three ways for a write to be wrong: the target is an ordinary input, the element type differs,
  // or the shape does. A different element type is refused rather than converted, which is why
  // fp32 programs need a cast of their own.
  const std::vector<Refusal> refusals = {
      {"tensor<fp16, [2]> x, state<tensor<fp16, [2]>> s", R"(write_state(data = x, input = x)[name = string("w")];)",
       "write_state (statement at line 4): 'x' is no state of the function"},
      {"tensor<fp32, [2]> x, state<tensor<fp16, [2]>> s", R"(write_state(data = x, input = s)[name = string("w")];)",
       "write_state (statement at line 4): 'data' is tensor<fp32, [2]>, but the state holds tensor<fp16, [2]>"},
      {"tensor<fp16, [3]> x, state<tensor<fp16, [2]>> s", R"(write_state(data = x, input = s)[name = string("w")];)",
       "write_state (statement at line 4): 'data' is tensor<fp16, [3]>, but the state holds tensor<fp16, [2]>"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.statement);
    const std::string text = errorText<MLModelError>([&] {
      loadMILProgram(
          milFunction(refusal.signature,
                      {refusal.statement, R"(tensor<fp16, [2]> y = read_state(input = s)[name = string("y")];)"}, "y"));
    });
    EXPECT_NE(text.find("function main: " + refusal.error), std::string::npos) << text;
  }
  // The same rule for reads: the type declared for the result must be the one the state holds.
  const std::string text = errorText<MLModelError>([] {
    loadMILProgram(milFunction("tensor<fp32, [2]> x, state<tensor<fp16, [2]>> s",
                               {R"(tensor<fp32, [2]> y = read_state(input = s)[name = string("y")];)"}, "y"));
  });
  EXPECT_NE(text.find("read_state (statement at line 4 (y)): its output is tensor<fp32, [2]>, but the state holds "
                      "tensor<fp16, [2]>"),
            std::string::npos)
      << text;
}

// Functions

// Two functions that share a weight, as multifunction bundles share deduplicated weights.
std::string twoFunctions() {
  // Both functions name the same file and offset, so both get the same w. Its shape [2] is
  // broadcast along the last axis, scaling the first column by one value and the second by the
  // other.
  return R"(program(1.3)
{
    func decode<ios18>(tensor<fp32, [1, 2]> token) {
            tensor<fp32, [2]> w = const()[name = string("w"), val = tensor<fp32, [2]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [1, 2]> logits = mul(x = token, y = w)[name = string("logits")];
        } -> (logits);
    func encode<ios18>(tensor<fp32, [3, 2]> audio, tensor<fp32, [3, 2]> bias) {
            tensor<fp32, [2]> w = const()[name = string("w"), val = tensor<fp32, [2]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [3, 2]> scaled = mul(x = audio, y = w)[name = string("scaled")];
            tensor<fp32, [3, 2]> features = add(x = scaled, y = bias)[name = string("features")];
        } -> (features);
}
)";
}

TEST(MLProgramFunctionsTest, RunsTheNamedFunctionOrTheDefaultOne) {
  testing::TemporaryDirectory folder;
  // One blob, [2, -1], serves both functions; the two factors differ in size and sign, so swapped
  // columns would show.
  const auto weights = testing::bundle::writeWeightFile({testing::bundle::float32Blob({2, -1})});
  const auto path =
      testing::writeMILBundle(folder.path(), "Both", twoFunctions(), {{"weights/weight.bin", weights.bytes}}, "encode");

  // With no function named, the bundle's default 'encode' is taken, though it comes second in the
  // program text.
  const auto encoder = MLModel::load(path);
  EXPECT_EQ(encoder->description().inputNames(), (std::vector<std::string>{"audio", "bias"}));
  // Stops the test if the count is wrong, since the next line reads the first element.
  ASSERT_EQ(encoder->description().outputs.size(), 1u);
  EXPECT_EQ(encoder->description().outputs[0].name, "features");
  // Each row is multiplied by [2, -1] and its bias added: [3, 4] gives [6, -4], and with [1, 1]
  // that is [7, -3].
  EXPECT_EQ(floatValues(*predict(*encoder, {{"audio", floatArray({3, 2}, {1, 2, 3, 4, 5, 6})},
                                            {"bias", floatArray({3, 2}, {0, 0, 1, 1, 0.5f, 0.5f})}})
                             .at("features")),
            (std::vector<float>{2, -2, 7, -3, 10.5f, -5.5f}));

  MLModelConfiguration configuration;
  configuration.functionName = "decode";
  // The same bundle is loaded a second time with another function, while the encoder is still
  // alive.
  const auto decoder = MLModel::load(path, configuration);
  EXPECT_EQ(decoder->description().inputNames(), (std::vector<std::string>{"token"}));
  EXPECT_EQ(decoder->description().outputs[0].name, "logits");
  EXPECT_EQ(floatValues(*predict(*decoder, {{"token", floatArray({1, 2}, {3, 4})}}).at("logits")),
            (std::vector<float>{6, -4}));
  // Each function takes only its own inputs.
  EXPECT_NE(errorText<MLModelError>([&] {
              predict(*decoder, {{"audio", floatArray({3, 2}, {1, 2, 3, 4, 5, 6})}});
            }).find("missing input feature 'token'"),
            std::string::npos);

  // An unknown name must fail the load and not fall back to the default function. The whole
  // message is compared here, not a part of it.
  configuration.functionName = "prefill";
  EXPECT_EQ(errorText<MLModelError>([&] { MLModel::load(path, configuration); }),
            "Model 'Both' cannot be loaded: the bundle has no function 'prefill'");
}

// Flexible shapes

TEST(MLProgramFlexibleShapesTest, InputsTakeTheirRangesAndEnumeratedShapes) {
  const std::string program =
      milFunction("tensor<fp32, [1, ?]> samples, tensor<fp32, [?, 2]> frames",
                  {R"(tensor<fp32, [1, ?]> doubled = add(x = samples, y = samples)[name = string("doubled")];)",
                   R"(tensor<fp32, [?, 2]> rectified = relu(x = frames)[name = string("rectified")];)"},
                  "doubled, rectified");
  // An entry lists the default shape, then the enumerated shapes, then the range of each
  // dimension; the samples leave the enumeration empty and the frames leave the ranges empty.
  testing::MILFlexibleInputs flexible;
  flexible["samples"] = {{1, 2}, {}, {{1, 1}, {1, 4}}};
  flexible["frames"] = {{1, 2}, {{1, 2}, {3, 2}}, {}};
  const auto model = loadMILProgram(program, {}, {}, flexible);

  const auto& samples = *model->description().input("samples")->multiArrayConstraint;
  // The constraint's plain shape is the default one, which lies within the range but is not its
  // upper end.
  EXPECT_EQ(samples.shape, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(samples.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);
  EXPECT_EQ(samples.shapeConstraint.sizeRangeForDimension,
            (std::vector<MLMultiArrayShapeConstraint::SizeRange>{{1, 1}, {1, 4}}));
  const auto& frames = *model->description().input("frames")->multiArrayConstraint;
  EXPECT_EQ(frames.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::enumerated);
  EXPECT_EQ(frames.shapeConstraint.enumeratedShapes, (std::vector<std::vector<int64_t>>{{1, 2}, {3, 2}}));

  struct Run {
    std::vector<int64_t> samples;
    std::vector<int64_t> frames;
  };
  // The runs take both ends of the samples' range, 1 and 4, and both enumerated shapes of the
  // frames, all on one loaded model.
  for (const auto& run : std::vector<Run>{{{1, 1}, {1, 2}}, {{1, 4}, {3, 2}}}) {
    std::vector<float> audio, rows;
    for (int64_t i = 0; i < run.samples[1]; ++i) audio.push_back(static_cast<float>(i) - 1.5f);
    // Every even element is -1 and every odd one its index, so three rows hold -1, 1, -1, 3, -1,
    // 5, and relu must give 0, 1, 0, 3, 0, 5.
    for (int64_t i = 0; i < run.frames[0] * 2; ++i) rows.push_back(i % 2 == 0 ? -1.0f : static_cast<float>(i));
    std::vector<float> doubled, rectified;
    for (const float value : audio) doubled.push_back(2 * value);
    for (const float value : rows) rectified.push_back(value < 0 ? 0 : value);
    const auto outputs =
        predict(*model, {{"samples", floatArray(run.samples, audio)}, {"frames", floatArray(run.frames, rows)}});
    // The output's shape is checked besides its values, since the program leaves that dimension
    // open and it has to follow the input of the call.
    EXPECT_EQ(outputs.at("doubled")->shape(), run.samples);
    EXPECT_EQ(floatValues(*outputs.at("doubled")), doubled);
    EXPECT_EQ(outputs.at("rectified")->shape(), run.frames);
    EXPECT_EQ(floatValues(*outputs.at("rectified")), rectified);
  }

  // Returns the error text of a prediction on zero-filled arrays of the given shapes. Samples must
  // have the form {1, n} and frames {n, 2}, as the element counts are worked out from n alone.
  const auto refused = [&](std::vector<int64_t> samples, std::vector<int64_t> frames) {
    return errorText<MLModelError>([&] {
      predict(*model, {{"samples", floatArray(samples, std::vector<float>(static_cast<std::size_t>(samples[1])))},
                       {"frames", floatArray(frames, std::vector<float>(static_cast<std::size_t>(frames[0] * 2)))}});
    });
  };
  // One more than the upper end of the range, with frames of a valid shape, so the message can
  // concern the samples alone.
  EXPECT_NE(refused({1, 5}, {1, 2})
                .find("input 'samples' has shape [1, 5], which the model does not accept "
                      "(expected [1, 1...4])"),
            std::string::npos);
  // Two rows lie between the enumerated one and three but are not listed, so an enumeration must
  // not be treated as a range.
  EXPECT_NE(refused({1, 2}, {2, 2})
                .find("input 'frames' has shape [2, 2], which the model does not accept "
                      "(expected [1, 2] or [3, 2])"),
            std::string::npos);
}

}  // namespace
}  // namespace sonmark
