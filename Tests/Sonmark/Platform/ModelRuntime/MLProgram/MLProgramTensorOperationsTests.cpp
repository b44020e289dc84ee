/*
 * Builds small MIL programs as text, loads them, runs them and compares the outputs element by
 * element with hand-computed values. Most tests are tables of Case rows handed to expectCases,
 * which wraps each row's statements in a function, predicts, and checks type, shape and contents
 * of each named output. Inputs usually hold 0, 1, 2, … in row-major order, so an expected value
 * also tells which input element landed there. The last two tests turn to failures: programs
 * refused at load with an exact message, and bad indices that can only be found during a
 * prediction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark {
namespace {

using testing::floatArray;
using testing::int32Array;
using testing::loadMILProgram;
using testing::milFunction;
using testing::milTensorType;
using testing::predict;

using Inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// "tensor<int32, [3]>([1, -1, 0])"
std::string ints(const std::vector<int64_t>& values) {
  // The length in the type comes from the vector itself, so the declared shape and the listed
  // elements cannot disagree.
  std::string text = milTensorType("int32", {static_cast<int64_t>(values.size())}) + "([";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(values[i]);
  return text + "])";
}

// Same layout as ints, for the per-dimension masks of the slice ops: {true, false} ends in
// "([true, false])".
std::string bools(const std::vector<bool>& values) {
  std::string text = milTensorType("bool", {static_cast<int64_t>(values.size())}) + "([";
  // The separator is made a std::string first because both conditionals give plain character
  // pointers, and two pointers cannot be added.
  for (std::size_t i = 0; i < values.size(); ++i)
    text += std::string(i > 0 ? ", " : "") + (values[i] ? "true" : "false");
  return text + "])";
}

// Each value equals its own flat index. Shaped {2, 3}, counting(6) is [[0, 1, 2], [3, 4, 5]], so
// an expected 4 means row 1, column 1. Floats hold whole numbers of this size exactly, which the
// exact comparisons in expectCases rely on.
std::vector<float> counting(int n) {
  std::vector<float> values(n);
  for (int i = 0; i < n; ++i) values[i] = static_cast<float>(i);
  return values;
}

// What one output must look like. The name has to be one that the program's statements assign, or
// an input that is returned unchanged.
struct Expected {
  std::string name;
  std::vector<int64_t> shape;
  // Kept as double whatever the output's type, since double represents every fp32 and int32 value
  // exactly.
  std::vector<double> values;
  // Rows that expect int32 must say so; leaving the type out asserts float32 and does not skip the
  // check.
  MLMultiArrayDataType type = MLMultiArrayDataType::float32;
};

// One program whose outputs are checked against values worked out by hand.
struct Case {
  // Shown in the trace of a failure, so it should tell this row apart from the others in its
  // table.
  std::string what;
  std::string signature;
  // Statements in order and without the closing semicolon, which expectCases adds. Later ones may
  // use names assigned by earlier ones.
  std::vector<std::string> body;
  Inputs inputs;
  // Also decides what the program returns: expectCases builds the return list from these names, so
  // listing an intermediate value here is enough to have it checked.
  std::vector<Expected> outputs;
};

// `call` on an fp32 input x of `xShape` holding 0, 1, 2, …, giving fp32 y of `shape`.
Case onCounting(std::string what, std::vector<int64_t> xShape, const std::string& call, std::vector<int64_t> shape,
                std::vector<double> expected) {
  // Starting at 1 makes this a plain product of the sizes, {2, 3, 2} giving 12, and an empty shape
  // would give a single element.
  int count = 1;
  for (const int64_t size : xShape) count *= static_cast<int>(size);
  // `shape` serves twice, as the type the program declares for y and as the shape expected back,
  // so these rows cannot express an output declared with unknown sizes. Rows that need "?" or a
  // second output spell out the Case themselves.
  return {std::move(what),
          milTensorType("fp32", xShape) + " x",
          {milTensorType("fp32", shape) + " y = " + call},
          {{"x", floatArray(xShape, counting(count))}},
          {{"y", shape, std::move(expected)}}};
}

// `call` on an fp32 input x holding `x`.
Case onValues(std::string what, std::vector<int64_t> xShape, std::vector<float> x, const std::string& call,
              std::vector<int64_t> shape, std::vector<double> expected) {
  // Nothing here derives the number of elements from xShape, so the caller has to keep the two in
  // step: {1, 4} goes with four values.
  return {std::move(what),
          milTensorType("fp32", xShape) + " x",
          {milTensorType("fp32", shape) + " y = " + call},
          {{"x", floatArray(xShape, x)}},
          {{"y", shape, std::move(expected)}}};
}

// Loads and runs a separate program for each row. An exception is recorded as a failure of its row
// and the loop goes on to the next. `flexible` applies to every row, so a table that uses it must
// have inputs that fit it.
void expectCases(const std::vector<Case>& cases, const testing::MILFlexibleInputs& flexible = {}) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> body;
    for (const auto& statement : row.body) body.push_back(statement + ";");
    std::string names;
    // Joins the output names for the return list: outputs u and y give "u, y".
    for (const auto& output : row.outputs) names += (names.empty() ? "" : ", ") + output.name;
    try {
      const auto model = loadMILProgram(milFunction(row.signature, body, names), {}, {}, flexible);
      const auto outputs = predict(*model, row.inputs);
      for (const auto& expected : row.outputs) {
        // A second trace level, so that a mismatch in a program with several outputs names the one
        // that is wrong as well as the row.
        SCOPED_TRACE(expected.name);
        const auto& y = outputs.at(expected.name);
        EXPECT_EQ(y->dataType(), expected.type);
        EXPECT_EQ(y->shape(), expected.shape);
        // Has to be an ASSERT because the loop below indexes by the expected count, and a shorter
        // array would be read past its end. It returns from expectCases itself, so a wrong count
        // also ends the remaining rows of the table.
        ASSERT_EQ(y->count(), expected.values.size());
        for (std::size_t i = 0; i < expected.values.size(); ++i) {
          // Compared exactly, without tolerance. Expected values must therefore be representable
          // in fp32, as 0.75, 1.25 and 3.5 are; a value such as 0.1 would not match its double.
          EXPECT_EQ(y->doubleAt(i), expected.values[i]) << "element " << i;
        }
      }
    } catch (const std::exception& error) {
      // The row's trace is still in force here, but the trace for a single output has gone out of
      // scope with the try block.
      ADD_FAILURE() << error.what();
    }
  }
}

constexpr auto kInt32 = MLMultiArrayDataType::int32;

// Casting to int32 drops the fraction, so -1.7 gives -1 and not -2, while casting to bool asks
// only whether the value differs from zero, so -0.5 is true although it truncates to 0. The
// constant cast is added to an input of zeros, which lets y show the cast values -2, 2, 0, 0
// unchanged.
TEST(MLProgramTensorOperationsTest, CastsTruncateTowardZeroAndReshapesMoveNoElements) {
  const std::string four = milTensorType("fp32", {4});
  // In a reshape, 0 copies the input's size at that position and -1 takes what is left: {2, 3, 2}
  // with [0, -1, 1] gives 2, then 12 / (2 * 1) = 6, then 1. expand_dims resolves axes on the
  // result's rank: one dimension plus two new ones is rank 3, so -1 is axis 2 and {2} becomes {1,
  // 2, 1}. flatten2d multiplies the sizes before the axis and those from it on, so axis -1 of {2,
  // 3, 2} gives {6, 2}, and axis 0 has nothing before it and gives 1.
  expectCases({
      {"float to int32 truncates toward zero",
       four + " x",
       {milTensorType("int32", {4}) + " y = cast(dtype = string(\"int32\"), x = x)"},
       {{"x", floatArray({4}, {1.7f, -1.7f, 2.5f, -0.5f})}},
       {{"y", {4}, {1, -1, 2, 0}, kInt32}}},
      {"to bool is != 0",
       four + " x",
       {milTensorType("bool", {4}) + " b = cast(dtype = string(\"bool\"), x = x)",
        four + " y = cast(dtype = string(\"fp32\"), x = b)"},
       {{"x", floatArray({4}, {0, -0.5f, 2, 0})}},
       {{"y", {4}, {0, 1, 1, 0}}}},
      {"a const cast at load",
       four + " x",
       {milTensorType("int32", {4}) +
            " c = cast(dtype = string(\"int32\"), x = tensor<fp32, [4]>([-2.9, 2.9, 0.5, -0.5]))",
        milTensorType("fp32", {4}) + " f = cast(dtype = string(\"fp32\"), x = c)", four + " y = add(x = x, y = f)"},
       {{"x", floatArray({4}, {0, 0, 0, 0})}},
       {{"y", {4}, {-2, 2, 0, 0}}}},
      onCounting("reshape infers its -1", {2, 3}, "reshape(shape = " + ints({3, -1}) + ", x = x)", {3, 2},
                 {0, 1, 2, 3, 4, 5}),
      {"reshape keeps the input's size for a 0",
       milTensorType("fp32", {2, 3, 2}) + " x",
       {"tensor<fp32, [?, ?, ?]> y = reshape(shape = " + ints({0, -1, 1}) + ", x = x)"},
       {{"x", floatArray({2, 3, 2}, counting(12))}},
       {{"y", {2, 6, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}},
      onCounting("transpose", {2, 3}, "transpose(perm = " + ints({1, 0}) + ", x = x)", {3, 2}, {0, 3, 1, 4, 2, 5}),
      onCounting("expand_dims counts negative axes on the output's rank", {2},
                 "expand_dims(axes = " + ints({-1, 0}) + ", x = x)", {1, 2, 1}, {0, 1}),
      onCounting("squeeze without axes drops every 1", {1, 2, 1}, "squeeze(x = x)", {2}, {0, 1}),
      onCounting("squeeze on a negative axis", {1, 2, 1}, "squeeze(axes = " + ints({-1}) + ", x = x)", {1, 2}, {0, 1}),
      onCounting("flatten2d on a negative axis", {2, 3, 2}, "flatten2d(axis = int32(-1), x = x)", {6, 2},
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
      onCounting("flatten2d on axis 0", {2, 2}, "flatten2d(axis = int32(0), x = x)", {1, 4}, {0, 1, 2, 3}),
      onCounting("reverse one axis", {2, 3}, "reverse(axes = " + ints({-1}) + ", x = x)", {2, 3}, {2, 1, 0, 5, 4, 3}),
      onCounting("reverse every axis by default", {2, 2}, "reverse(x = x)", {2, 2}, {3, 2, 1, 0}),
  });
}

// Scalars count as vectors of one element in a concat. With x = [1, 2], index 1 reads 2 and index
// -2 reads 1, so joining them with 5 gives [2, 1, 5]. The gathers make these scalars depend on the
// input, whereas the int32 pair 3, 2 is constant and can serve as a reshape's shape with a fully
// declared result.
TEST(MLProgramTensorOperationsTest, ConcatStackSplitAndTile) {
  // Interleaving takes one slice from each value in turn: [1, 2] and [7, 8] give 1, 7, 2, 8.
  // Stacking on -1 means the new last axis, so row i pairs element i of both values. num_splits =
  // 2 on four columns gives widths of 2, so the first part of [[0, 1, 2, 3], [4, 5, 6, 7]] is 0,
  // 1, 4, 5. A tile count of -1 acts as 1 even when it arrives at run time: {1, 2} tiled by [-1,
  // 2] is {1, 4}.
  expectCases({
      onValues("concat of a const and an input", {2}, {1, 2},
               "concat(axis = int32(0), values = (tensor<fp32, [1]>([9]), x))", {3}, {9, 1, 2}),
      onValues("concat on a negative axis", {2, 1}, {1, 2}, "concat(axis = int32(-1), values = (x, x))", {2, 2},
               {1, 1, 2, 2}),
      onValues("concat interleaved", {2}, {1, 2},
               "concat(axis = int32(0), interleave = bool(true), values = (x, tensor<fp32, [2]>([7, 8])))", {4},
               {1, 7, 2, 8}),
      {"concat of scalars computed at run time gives a vector of one element each",
       milTensorType("fp32", {2}) + " x",
       {"fp32 a = gather(axis = int32(0), indices = int32(1), x = x)",
        "fp32 b = gather(axis = int32(0), indices = int32(-2), x = x)",
        milTensorType("fp32", {3}) + " y = concat(axis = int32(0), values = (a, b, fp32(5)))"},
       {{"x", floatArray({2}, {1, 2})}},
       {{"y", {3}, {2, 1, 5}}}},
      {"concat of scalars and vectors on axis -1",
       milTensorType("fp32", {2}) + " x",
       {"fp32 a = gather(axis = int32(0), indices = int32(1), x = x)",
        milTensorType("fp32", {4}) + " y = concat(axis = int32(-1), values = (a, x, fp32(7)))"},
       {{"x", floatArray({2}, {1, 2})}},
       {{"y", {4}, {2, 1, 2, 7}}}},
      {"concat of int32 scalars known at load gives a shape",
       milTensorType("fp32", {2, 3}) + " x",
       {milTensorType("int32", {2}) + " s = concat(axis = int32(0), values = (int32(3), int32(2)))",
        milTensorType("fp32", {3, 2}) + " y = reshape(shape = s, x = x)"},
       {{"x", floatArray({2, 3}, counting(6))}},
       {{"y", {3, 2}, {0, 1, 2, 3, 4, 5}}}},
      onValues("stack on the new last axis", {2}, {1, 2},
               "stack(axis = int32(-1), values = (x, tensor<fp32, [2]>([7, 8])))", {2, 2}, {1, 7, 2, 8}),
      {"split by sizes",
       milTensorType("fp32", {5}) + " x",
       {milTensorType("fp32", {2}) + " a, " + milTensorType("fp32", {3}) +
        " b = split(axis = int32(0), split_sizes = " + ints({2, 3}) + ", x = x)"},
       {{"x", floatArray({5}, counting(5))}},
       {{"a", {2}, {0, 1}}, {"b", {3}, {2, 3, 4}}}},
      {"split into equal parts",
       milTensorType("fp32", {2, 4}) + " x",
       {milTensorType("fp32", {2, 2}) + " a, " + milTensorType("fp32", {2, 2}) +
        " b = split(axis = int32(-1), num_splits = int32(2), x = x)"},
       {{"x", floatArray({2, 4}, counting(8))}},
       {{"a", {2, 2}, {0, 1, 4, 5}}, {"b", {2, 2}, {2, 3, 6, 7}}}},
      onValues("tile", {1, 2}, {1, 2}, "tile(reps = " + ints({2, 2}) + ", x = x)", {2, 4}, {1, 2, 1, 2, 1, 2, 1, 2}),
      onValues("tile counts of 0 and -1 act as 1", {2, 1}, {1, 2}, "tile(reps = " + ints({0, -1}) + ", x = x)", {2, 1},
               {1, 2}),
      {"tile counts computed at run time",
       milTensorType("fp32", {1, 2}) + " x, " + milTensorType("int32", {2}) + " r",
       {"tensor<fp32, [?, ?]> y = tile(reps = r, x = x)"},
       {{"x", floatArray({1, 2}, {1, 2})}, {"r", int32Array({2}, {-1, 2})}},
       {{"y", {1, 4}, {1, 2, 1, 2}}}},
  });
}

// Pad amounts come in (before, after) pairs that cover the last dimensions, in dimension order. On
// a matrix, [1, 2] touches only the columns, 3 + 1 + 2 = 6 of them, while [1, 0, 0, 1] adds one
// row on top and one column at the right.
TEST(MLProgramTensorOperationsTest, PadsAreGivenFromTheFirstPaddedDimension) {
  const std::vector<float> oneToSix{1, 2, 3, 4, 5, 6};
  // Reflect mirrors around the edge without repeating it: two before and one after [1, 2, 3, 4]
  // give 3, 2, then the row, then 3. Replicate repeats the edge instead, so one row on top and two
  // columns at the right turn [[1, 2], [3, 4]] into rows 1 2 2 2, 1 2 2 2 and 3 4 4 4. The rank 3
  // row needs six amounts, with zero pairs for the two leading dimensions.
  expectCases({
      onValues("constant, asymmetric on the last dimension", {2, 3}, oneToSix,
               "pad(constant_val = fp32(9), mode = string(\"constant\"), pad = " + ints({1, 2}) + ", x = x)", {2, 6},
               {9, 1, 2, 3, 9, 9, 9, 4, 5, 6, 9, 9}),
      onValues("constant on both dimensions, value 0 by default", {2, 3}, oneToSix,
               "pad(pad = " + ints({1, 0, 0, 1}) + ", x = x)", {3, 4}, {0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0}),
      onValues("reflect leaves the edge out", {1, 4}, {1, 2, 3, 4},
               "pad(mode = string(\"reflect\"), pad = " + ints({0, 0, 2, 1}) + ", x = x)", {1, 7},
               {3, 2, 1, 2, 3, 4, 3}),
      onValues("replicate on every dimension of a matrix", {2, 2}, {1, 2, 3, 4},
               "pad(mode = string(\"replicate\"), pad = " + ints({1, 0, 0, 2}) + ", x = x)", {3, 4},
               {1, 2, 2, 2, 1, 2, 2, 2, 3, 4, 4, 4}),
      onValues("reflect the last dimension of rank 3", {2, 1, 3}, oneToSix,
               "pad(mode = string(\"reflect\"), pad = " + ints({0, 0, 0, 0, 1, 1}) + ", x = x)", {2, 1, 5},
               {2, 1, 2, 3, 2, 5, 4, 5, 6, 5}),
  });
}

TEST(MLProgramTensorOperationsTest, SlicesFollowNumpyWithMasks) {
  // x = [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]]
  const auto slice = [](std::string what, const std::string& arguments, std::vector<int64_t> shape,
                        std::vector<double> expected) {
    // `arguments` must end with ", " because x is appended directly after it.
    return onCounting(std::move(what), {3, 4}, "slice_by_index(" + arguments + "x = x)", std::move(shape),
                      std::move(expected));
  };
  // Masked bounds are ignored in favour of the far edge in the stride's direction. With stride -1,
  // begin -1 is column 3 and end 0 is exclusive, leaving 3, 2, 1; only the end mask lets a
  // downward slice include index 0, as in rows 2, 0 and columns 3, 1 giving 11, 9, 3, 1. A
  // squeezed dimension takes the element at begin whatever its end says. In the first
  // slice_update, y subtracts x after the write, so 100 - 5 = 95 and 200 - 7 = 193 show that x
  // kept its values.
  expectCases({
      slice("negative begin and end count from the end", "begin = " + ints({1, -3}) + ", end = " + ints({3, -1}) + ", ",
            {2, 2}, {5, 6, 9, 10}),
      slice("masks take the whole dimension",
            "begin = " + ints({2, 1}) + ", begin_mask = " + bools({true, false}) + ", end = " + ints({2, 0}) +
                ", end_mask = " + bools({false, true}) + ", stride = " + ints({1, 2}) + ", ",
            {2, 2}, {1, 3, 5, 7}),
      slice("a negative stride runs from begin down",
            "begin = " + ints({0, -1}) + ", begin_mask = " + bools({true, false}) + ", end = " + ints({0, 0}) +
                ", end_mask = " + bools({true, false}) + ", stride = " + ints({1, -1}) + ", ",
            {3, 3}, {3, 2, 1, 7, 6, 5, 11, 10, 9}),
      slice("a negative stride with end masks reaches index 0",
            "begin = " + ints({2, 3}) + ", end = " + ints({0, 0}) + ", end_mask = " + bools({true, true}) +
                ", stride = " + ints({-2, -2}) + ", ",
            {2, 2}, {11, 9, 3, 1}),
      slice("squeeze_mask keeps the element at begin",
            "begin = " + ints({-1, 1}) + ", end = " + ints({0, 3}) + ", squeeze_mask = " + bools({true, false}) + ", ",
            {2}, {9, 10}),
      slice("an end past the size clamps", "begin = " + ints({0, 0}) + ", end = " + ints({10, 2}) + ", ", {3, 2},
            {0, 1, 4, 5, 8, 9}),
      onCounting("slice_by_size with -1 to the end", {3, 4},
                 "slice_by_size(begin = " + ints({1, 2}) + ", size = " + ints({-1, 2}) + ", x = x)", {2, 2},
                 {6, 7, 10, 11}),
      {"the end computed at run time",
       milTensorType("fp32", {3, 4}) + " x, " + milTensorType("int32", {2}) + " e",
       {"tensor<fp32, [?, ?]> y = slice_by_index(begin = " + ints({0, 0}) + ", end = e, x = x)"},
       {{"x", floatArray({3, 4}, counting(12))}, {"e", int32Array({2}, {2, -1})}},
       {{"y", {2, 3}, {0, 1, 2, 4, 5, 6}}}},
      {"slice_update writes a strided, squeezed slice of a copy",
       milTensorType("fp32", {3, 4}) + " x",
       {milTensorType("fp32", {3, 4}) + " u = slice_update(begin = " + ints({1, 1}) + ", end = " + ints({2, 4}) +
            ", squeeze_mask = " + bools({true, false}) + ", stride = " + ints({1, 2}) +
            ", update = tensor<fp32, [2]>([100, 200]), x = x)",
        milTensorType("fp32", {3, 4}) + " y = sub(x = u, y = x)"},
       {{"x", floatArray({3, 4}, counting(12))}},
       {{"u", {3, 4}, {0, 1, 2, 3, 4, 100, 6, 200, 8, 9, 10, 11}},
        {"y", {3, 4}, {0, 0, 0, 0, 0, 95, 0, 193, 0, 0, 0, 0}}}},
      // Chained updates write the first one's copy in place, but only where nothing reads it after.
      {"chained slice_updates leave every value they do not replace as it was",
       milTensorType("fp32", {2, 2}) + " x",
       {milTensorType("fp32", {2, 2}) + " a = slice_update(begin = " + ints({0, 0}) + ", end = " + ints({1, 2}) +
            ", update = tensor<fp32, [1, 2]>([[10, 11]]), x = x)",
        milTensorType("fp32", {2, 2}) + " b = slice_update(begin = " + ints({1, 0}) + ", end = " + ints({2, 1}) +
            ", update = tensor<fp32, [1, 1]>([[20]]), x = a)",
        milTensorType("fp32", {2, 2}) + " c = slice_update(begin = " + ints({1, 1}) + ", end = " + ints({2, 2}) +
            ", update = tensor<fp32, [1, 1]>([[30]]), x = b)",
        milTensorType("fp32", {2, 2}) + " d = slice_update(begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) +
            ", update = tensor<fp32, [1, 1]>([[40]]), x = c)",
        milTensorType("fp32", {2, 2}) + " e = add(x = b, y = d)"},
       {{"x", floatArray({2, 2}, counting(4))}},
       {{"x", {2, 2}, {0, 1, 2, 3}},
        {"b", {2, 2}, {10, 11, 20, 3}},
        {"d", {2, 2}, {40, 11, 20, 30}},
        {"e", {2, 2}, {50, 22, 40, 33}}}},
  });
}

// A negative index has the axis size added: with three rows, -1 is row 2 and -3 is row 0. The
// shape of the indices replaces the gathered axis, so a rank-0 index removes it, and {2, 2}
// indices on axis 1 of {2, 3} give {2, 2, 2}.
TEST(MLProgramTensorOperationsTest, GathersCountNegativeIndicesFromTheEnd) {
  const std::string x32 = milTensorType("fp32", {3, 2}) + " x";
  const Inputs rows{{"x", floatArray({3, 2}, counting(6))}};
  // With batch_dims = 1 each row of x has its own row of indices: [2, 0] reads 2, 0 from the first
  // and [1, 1] reads 4, 4 from the second. gather_nd instead treats the last dimension of the
  // indices as a coordinate. In a {2, 2, 2} input, [1, 0] names the pair 4, 5 and [0, -1] the pair
  // 2, 3, because a coordinate shorter than the rank selects everything below it.
  expectCases({
      {"gather rows with a const",
       x32,
       {milTensorType("fp32", {2, 2}) + " y = gather(axis = int32(0), indices = " + ints({-1, 0}) + ", x = x)"},
       rows,
       {{"y", {2, 2}, {4, 5, 0, 1}}}},
      {"gather one row by a rank-0 index",
       x32,
       {milTensorType("fp32", {2}) + " y = gather(indices = int32(-1), x = x)"},
       rows,
       {{"y", {2}, {4, 5}}}},
      {"gather columns with run-time indices of rank 2",
       milTensorType("fp32", {2, 3}) + " x, " + milTensorType("int32", {2, 2}) + " i",
       {milTensorType("fp32", {2, 2, 2}) + " y = gather(axis = int32(1), indices = i, x = x)"},
       {{"x", floatArray({2, 3}, counting(6))}, {"i", int32Array({2, 2}, {-1, 0, 1, -2})}},
       {{"y", {2, 2, 2}, {2, 0, 1, 1, 5, 3, 4, 4}}}},
      onCounting(
          "gather with batch_dims 1", {2, 3},
          "gather(axis = int32(1), batch_dims = int32(1), indices = tensor<int32, [2, 2]>([[2, 0], [1, 1]]), x = x)",
          {2, 2}, {2, 0, 4, 4}),
      onCounting("gather with batch_dims 1 and a trailing dimension", {2, 3, 2},
                 "gather(axis = int32(1), batch_dims = int32(1), indices = tensor<int32, [2, 1]>([[2], [-3]]), x = x)",
                 {2, 1, 2}, {4, 5, 6, 7}),
      onCounting("gather_along_axis", {2, 3},
                 "gather_along_axis(axis = int32(1), indices = tensor<int32, [2, 2]>([[2, 0], [-1, 1]]), x = x)",
                 {2, 2}, {2, 0, 5, 4}),
      onCounting("gather_nd reads whole rows", {2, 2, 2},
                 "gather_nd(indices = tensor<int32, [2, 2]>([[1, 0], [0, -1]]), x = x)", {2, 2}, {4, 5, 2, 3}),
      onCounting("gather_nd with batch_dims 1", {2, 3},
                 "gather_nd(batch_dims = int32(1), indices = tensor<int32, [2, 1]>([[2], [0]]), x = x)", {2}, {2, 3}),
  });
}

TEST(MLProgramTensorOperationsTest, ScattersUpdateAndCombine) {
  // data = [[0, 1], [2, 3], [4, 5]]
  const auto scatter = [](std::string what, const std::string& call, std::vector<double> expected) {
    // The result has the shape of the data, and elements that no index names must come back
    // unchanged.
    return onCounting(std::move(what), {3, 2}, call, {3, 2}, std::move(expected));
  };
  // Two rows of updates: the first index receives 10, 11 and the second 12, 13.
  const std::string pair = "updates = tensor<fp32, [2, 2]>([[10, 11], [12, 13]])";
  // Repeated indices must accumulate. Row 1 named twice becomes 2 + 10 + 12 = 24 and 3 + 11 + 13 =
  // 27; a version that gathered, added once and wrote back would lose one of the updates. The same
  // holds along an axis, where 5 + 5 + 6 = 16, and for scatter_nd, where 1 + 10 + 5 = 16. Sub and
  // div keep the data on the left: 0 - 10 = -10 and 3 / 4 = 0.75.
  expectCases({
      scatter("scatter update, with a negative index",
              "scatter(data = x, indices = " + ints({2, -3}) + ", mode = string(\"update\"), " + pair + ")",
              {12, 13, 2, 3, 10, 11}),
      scatter("scatter adds by default, twice to a repeated row",
              "scatter(data = x, indices = " + ints({1, 1}) + ", " + pair + ")", {0, 1, 24, 27, 4, 5}),
      scatter("scatter sub", "scatter(data = x, indices = " + ints({0, 2}) + ", mode = string(\"sub\"), " + pair + ")",
              {-10, -10, 2, 3, -8, -8}),
      scatter("scatter max",
              "scatter(data = x, indices = " + ints({0}) +
                  ", mode = string(\"max\"), updates = tensor<fp32, [1, 2]>([[5, -5]]))",
              {5, 1, 2, 3, 4, 5}),
      scatter("scatter div",
              "scatter(data = x, indices = " + ints({1}) +
                  ", mode = string(\"div\"), updates = tensor<fp32, [1, 2]>([[2, 4]]))",
              {0, 1, 1, 0.75, 4, 5}),
      scatter("scatter_along_axis min",
              "scatter_along_axis(axis = int32(1), data = x, indices = tensor<int32, [3, 1]>([[0], [0], [1]]), "
              "mode = string(\"min\"), updates = tensor<fp32, [3, 1]>([[-3], [7], [2]]))",
              {-3, 1, 2, 3, 4, 2}),
      scatter("scatter_along_axis update",
              "scatter_along_axis(axis = int32(1), data = x, indices = tensor<int32, [3, 1]>([[-1], [0], [1]]), "
              "mode = string(\"update\"), updates = tensor<fp32, [3, 1]>([[9], [8], [7]]))",
              {0, 9, 8, 3, 4, 7}),
      scatter(
          "scatter_along_axis adds twice to one place",
          "scatter_along_axis(axis = int32(1), data = x, indices = "
          "tensor<int32, [3, 2]>([[0, 0], [1, 0], [1, 1]]), updates = tensor<fp32, [3, 2]>([[1, 2], [3, 4], [5, 6]]))",
          {3, 1, 6, 6, 4, 16}),
      scatter("scatter_nd update of a row counted from the end",
              "scatter_nd(data = x, indices = tensor<int32, [1, 1]>([[-1]]), "
              "mode = string(\"update\"), updates = tensor<fp32, [1, 2]>([[7, 8]]))",
              {0, 1, 2, 3, 7, 8}),
      scatter("scatter_nd adds elements",
              "scatter_nd(data = x, indices = tensor<int32, [2, 2]>([[0, 1], [0, 1]]), "
              "updates = tensor<fp32, [2]>([10, 5]))",
              {0, 16, 2, 3, 4, 5}),
  });
}

TEST(MLProgramTensorOperationsTest, SortingAndMaskingOps) {
  const std::string x23 = milTensorType("fp32", {2, 3}) + " x";
  // Rows [1, 3, 2] and [0, -1, 5]. The two largest are 3, 2 at positions 1, 2 and 5, 0 at
  // positions 2, 0; the smallest of each column are 0, -1, 2, found in rows 1, 1, 0.
  const Inputs mixed{{"x", floatArray({2, 3}, {1, 3, 2, 0, -1, 5})}};
  // The value 2 sits at positions 0 and 2, and position 0 must come first in both directions.
  // Descending order, 1, 0, 2, 3, is therefore not the ascending order 3, 0, 2, 1 read backwards.
  const Inputs ties{{"x", floatArray({4}, {2, 5, 2, 1})}};
  // On a matrix of ones the result is the mask itself, so the rows show directly which diagonals
  // survive. A bound left out keeps that whole side.
  const auto ones = [](std::string what, const std::string& call, std::vector<double> expected) {
    return onValues(std::move(what), {3, 3}, std::vector<float>(9, 1), call, {3, 3}, std::move(expected));
  };
  // one_hot does not count negative indices from the end as the gathers do: -1 matches no position
  // and yields a row of off_value only. On axis 0 the vectors run down the columns, so indices [1,
  // 0] set row 1 of column 0 and row 0 of column 1.
  expectCases({
      {"topk gives int32 indices of the largest",
       x23,
       {milTensorType("fp32", {2, 2}) + " v, " + milTensorType("int32", {2, 2}) + " i = topk(k = int32(2), x = x)"},
       mixed,
       {{"v", {2, 2}, {3, 2, 5, 0}}, {"i", {2, 2}, {1, 2, 2, 0}, kInt32}}},
      {"topk ascending on axis 0",
       x23,
       {milTensorType("fp32", {1, 3}) + " v, " + milTensorType("int32", {1, 3}) +
        " i = topk(ascending = bool(true), axis = int32(0), k = int32(1), x = x)"},
       mixed,
       {{"v", {1, 3}, {0, -1, 2}}, {"i", {1, 3}, {1, 1, 0}, kInt32}}},
      {"argsort descending keeps ties in order",
       milTensorType("fp32", {4}) + " x",
       {milTensorType("int32", {4}) + " y = argsort(x = x)"},
       ties,
       {{"y", {4}, {1, 0, 2, 3}, kInt32}}},
      {"argsort ascending",
       milTensorType("fp32", {4}) + " x",
       {milTensorType("int32", {4}) + " y = argsort(ascending = bool(true), x = x)"},
       ties,
       {{"y", {4}, {3, 0, 2, 1}, kInt32}}},
      ones("band_part keeps the upper triangle", "band_part(lower = int32(0), x = x)", {1, 1, 1, 0, 1, 1, 0, 0, 1}),
      ones("band_part keeps one band below", "band_part(lower = int32(1), upper = int32(0), x = x)",
           {1, 0, 0, 1, 1, 0, 0, 1, 1}),
      {"one_hot with an index outside the vector",
       milTensorType("int32", {3}) + " i",
       {milTensorType("fp32", {3, 3}) +
        " y = one_hot(indices = i, off_value = fp32(-1), on_value = fp32(5), one_hot_vector_size = int32(3))"},
       {{"i", int32Array({3}, {0, 2, -1})}},
       {{"y", {3, 3}, {5, -1, -1, -1, -1, 5, -1, -1, -1}}}},
      {"one_hot on axis 0",
       milTensorType("int32", {2}) + " i",
       {milTensorType("fp32", {3, 2}) + " y = one_hot(axis = int32(0), indices = i, one_hot_vector_size = int32(3))"},
       {{"i", int32Array({2}, {1, 0})}},
       {{"y", {3, 2}, {0, 1, 1, 0, 0, 0}}}},
  });
}

// Several of these ops do not read x; it is there because the helpers always declare one.
TEST(MLProgramTensorOperationsTest, FillsRangesWindowsAndShuffles) {
  // range_1d excludes its end: from 1 to 2 by 0.25 gives four values, and 5 down to 0 by -2 stops
  // at 1, since the next would be -1. Five elements hold (5 - 3) / 2 + 1 = 2 windows, overlapping
  // at element 2. pixel_shuffle spreads four channels over 2 x 2 blocks, row first: channels [0,
  // 1], [2, 3], [4, 5], [6, 7] give 0 2 1 3 above 4 6 5 7, and pixel_unshuffle must undo exactly
  // that.
  expectCases({
      onCounting("fill", {1}, "fill(shape = " + ints({2, 2}) + ", value = fp32(3.5))", {2, 2}, {3.5, 3.5, 3.5, 3.5}),
      onCounting("fill_like", {2, 3}, "fill_like(ref_tensor = x, value = fp32(-1))", {2, 3}, {-1, -1, -1, -1, -1, -1}),
      onCounting("range_1d of floats", {1}, "range_1d(end = fp32(2), start = fp32(1), step = fp32(0.25))", {4},
                 {1, 1.25, 1.5, 1.75}),
      {"range_1d of int32 counting down",
       milTensorType("fp32", {1}) + " x",
       {milTensorType("int32", {3}) + " y = range_1d(end = int32(0), start = int32(5), step = int32(-2))"},
       {{"x", floatArray({1}, {0})}},
       {{"y", {3}, {5, 3, 1}, kInt32}}},
      onCounting("sliding_windows", {1, 5},
                 "sliding_windows(axis = int32(1), size = int32(3), stride = int32(2), x = x)", {1, 2, 3},
                 {0, 1, 2, 2, 3, 4}),
      onCounting("pixel_shuffle", {1, 4, 1, 2}, "pixel_shuffle(upscale_factor = int32(2), x = x)", {1, 1, 2, 4},
                 {0, 2, 1, 3, 4, 6, 5, 7}),
      onValues("pixel_unshuffle", {1, 1, 2, 4}, {0, 2, 1, 3, 4, 6, 5, 7},
               "pixel_unshuffle(downscale_factor = int32(2), x = x)", {1, 4, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7}),
      // Draws cannot match Apple's generator; degenerate distributions pin what can be pinned.
      onCounting("random_normal of stddev 0", {1},
                 "random_normal(mean = fp32(3), shape = " + ints({3}) + ", stddev = fp32(0))", {3}, {3, 3, 3}),
      onCounting("random_uniform of an empty interval", {1},
                 "random_uniform(high = fp32(-2), low = fp32(-2), shape = " + ints({2}) + ")", {2}, {-2, -2}),
      onCounting("random_bernoulli of probability 1", {1},
                 "random_bernoulli(prob = fp32(1), shape = " + ints({2}) + ")", {2}, {1, 1}),
  });
  // Built without expectCases because the values are random and only their range and mean can be
  // checked. The statement therefore carries its own semicolon.
  const auto model =
      loadMILProgram(milFunction(milTensorType("fp32", {1}) + " x",
                                 {milTensorType("fp32", {1000}) +
                                  " y = random_uniform(high = fp32(1), low = fp32(-1), shape = " + ints({1000}) + ");"},
                                 "y"));
  const auto y = predict(*model, {{"x", floatArray({1}, {0})}}).at("y");
  double sum = 0;
  for (std::size_t i = 0; i < y->count(); ++i) {
    // The interval is half open: low may be drawn, high may not.
    ASSERT_GE(y->doubleAt(i), -1);
    ASSERT_LT(y->doubleAt(i), 1);
    sum += y->doubleAt(i);
  }
  // Uniform values on this interval have a standard deviation of about 0.577, so the mean of 1000
  // has one of about 0.018. A tolerance of 0.1 is more than five times that, which makes a chance
  // failure very unlikely.
  EXPECT_NEAR(sum / 1000, 0, 0.1);
}

// Sizes are taken from the input by shape and flow through gather, concat, reshape, range, fill,
// slice and pad, so one loaded program text has to give right results for different row counts.
TEST(MLProgramTensorOperationsTest, ShapeArithmeticRunsOnTheSizesGivenAtRunTime) {
  // As converters lower view(n, 2, 2) and view(4, n) of an input of flexible length.
  const std::string signature = "tensor<fp32, [?, 4]> x";
  // For three rows, s is [3, 4], n is 3, view is [3, 2, 2] and swapped is [4, 3]. The pad amounts
  // p become [0, 3], a single pair that widens only the last dimension, from 4 to 7. For v, begin
  // -1 with stride -1 and a masked end walks the rows from last to first.
  const std::vector<std::string> body{
      "tensor<int32, [2]> s = shape(x = x)",
      "tensor<int32, []> n = gather(axis = int32(0), indices = int32(0), x = s)",
      "tensor<int32, [1]> n1 = expand_dims(axes = " + ints({0}) + ", x = n)",
      "tensor<int32, [3]> view = concat(axis = int32(0), values = (n1, " + ints({2, 2}) + "))",
      "tensor<fp32, [?, 2, 2]> y = reshape(shape = view, x = x)",
      "tensor<int32, [2]> swapped = gather(axis = int32(0), indices = " + ints({1, 0}) + ", x = s)",
      "tensor<fp32, [4, ?]> z = reshape(shape = swapped, x = x)",
      "tensor<int32, [?]> r = range_1d(end = n, start = int32(0), step = int32(1))",
      "tensor<fp32, [?, 4]> f = fill(shape = s, value = fp32(2))",
      "tensor<fp32, [?, 2]> h = slice_by_index(begin = " + ints({0, 0}) + ", end = " + ints({0, 4}) +
          ", end_mask = " + bools({true, false}) + ", stride = " + ints({1, 2}) + ", x = x)",
      "tensor<fp32, [?, 4]> v = slice_by_index(begin = " + ints({-1, 0}) + ", end = " + ints({0, 0}) +
          ", end_mask = " + bools({true, true}) + ", stride = " + ints({-1, 1}) + ", x = x)",
      "tensor<fp32, [?, 2, 2]> g = gather(axis = int32(1), indices = tensor<int32, [2, 2]>([[3, 0], [1, -2]]), x = x)",
      "tensor<int32, [2]> p = concat(axis = int32(0), values = (" + ints({0}) + ", n1))",
      "tensor<fp32, [?, ?]> q = pad(constant_val = fp32(-1), pad = p, x = x)",
  };
  // The limits line up with the dimensions of x: the first is free to vary and must admit both row
  // counts used below, while the second stays at 4.
  const testing::MILFlexibleInputs flexible{{"x", {{1, 4}, {}, {{1, -1}, {4, 4}}}}};
  std::vector<Case> cases;
  // One row is the edge case where reversing changes nothing and the range is just 0; three rows
  // show whether order and sizes are really followed.
  for (const int rows : {1, 3}) {
    std::vector<double> values;
    for (int i = 0; i < rows * 4; ++i) values.push_back(i);
    std::vector<double> range;
    for (int i = 0; i < rows; ++i) range.push_back(i);
    std::vector<double> odd;
    // Columns 0 and 2 of each row. Stepping through the flat values by 2 works because a row has
    // an even number of columns, so each row starts on a multiple of the step.
    for (int i = 0; i < rows * 4; i += 2) odd.push_back(i);
    std::vector<double> reversed;
    std::vector<double> gathered;
    std::vector<double> padded;
    for (int r = 0; r < rows; ++r) {
      // Output row r is input row rows - 1 - r: with three rows, output row 0 starts at (3 - 1 -
      // 0) * 4 = 8.
      for (int c = 0; c < 4; ++c) reversed.push_back((rows - 1 - r) * 4 + c);
      // The flattened indices [[3, 0], [1, -2]], where -2 of four columns is column 2.
      for (const int c : {3, 0, 1, 2}) gathered.push_back(r * 4 + c);
      // Four input values, then as many -1 as there are rows, because the amount of padding is
      // itself the row count.
      for (int c = 0; c < 4 + rows; ++c) padded.push_back(c < 4 ? r * 4 + c : -1);
    }
    // y and z share `values` since a reshape keeps the flat order. The row count is cast
    // explicitly because braces reject a narrowing int to double conversion.
    cases.push_back({std::to_string(rows) + " rows",
                     signature,
                     body,
                     {{"x", floatArray({rows, 4}, counting(rows * 4))}},
                     {{"s", {2}, {static_cast<double>(rows), 4}, kInt32},
                      {"y", {rows, 2, 2}, values},
                      {"z", {4, rows}, values},
                      {"r", {rows}, range, kInt32},
                      {"f", {rows, 4}, std::vector<double>(rows * 4, 2)},
                      {"h", {rows, 2}, odd},
                      {"v", {rows, 4}, reversed},
                      {"g", {rows, 2, 2}, gathered},
                      {"q", {rows, 4 + rows}, padded}}});
  }
  expectCases(cases, flexible);
}

TEST(MLProgramTensorOperationsTest, UnsupportedCasesFailTheLoadNamingThem) {
  // Loads a program of one statement on a {3, 2} input and returns the error text, so each check
  // pins the op, the statement's line and name, and the reason.
  const auto refusal = [](const std::string& statement) {
    const std::string program = milFunction(milTensorType("fp32", {3, 2}) + " x", {statement + ";"}, "y");
    const std::string text = testing::errorText<MLModelError>([&] { loadMILProgram(program); });
    // Drops whatever precedes the file name. When the name is not found, find gives npos, and the
    // min turns that into the text's length; substr then yields an empty string and the comparison
    // fails normally, where npos itself would throw.
    return text.substr(std::min(text.find("model.mil"), text.size()));
  };
  EXPECT_EQ(refusal("tensor<fp32, [3, 2]> y = scatter_nd(data = x, indices = tensor<int32, [1, 2]>([[0, 0]]), "
                    "mode = string(\"mul\"), updates = tensor<fp32, [1]>([2]))"),
            "model.mil, function main: scatter_nd (statement at line 4 (y)): mode 'mul' is not supported");
  EXPECT_EQ(refusal("tensor<fp32, [3, 4]> y = pad(mode = string(\"symmetric\"), pad = " + ints({1, 1}) + ", x = x)"),
            "model.mil, function main: pad (statement at line 4 (y)): mode 'symmetric' is not supported");
  // The index is a constant, so the range check can happen at load: three rows admit -3 to 2, and
  // 3 is the first value beyond.
  EXPECT_EQ(refusal("tensor<fp32, [2]> y = gather(indices = " + ints({3}) + ", x = x)"),
            "model.mil, function main: gather (statement at line 4 (y)): 'indices' holds an index outside -3 ..< 3");
  // With two unknown sizes the six elements could be arranged as 1 x 6, 2 x 3 and so on, so there
  // is no single answer to infer.
  EXPECT_EQ(refusal("tensor<fp32, [?, ?]> y = reshape(shape = " + ints({-1, -1}) + ", x = x)"),
            "model.mil, function main: reshape (statement at line 4 (y)): shape holds more than one -1");
  // slice_by_index accepts negative strides, slice_update does not, and the refusal must come at
  // load.
  EXPECT_EQ(refusal("tensor<fp32, [3, 2]> y = slice_update(begin = " + ints({0, 0}) + ", end = " + ints({3, 2}) +
                    ", stride = " + ints({-1, 1}) + ", update = x, x = x)"),
            "model.mil, function main: slice_update (statement at line 4 (y)): a negative stride is not supported");
}

// Here the indices are an input, so the load must succeed and the range check has to happen in
// each prediction.
TEST(MLProgramTensorOperationsTest, IndicesOutOfRangeAtRunTimeFailThePrediction) {
  const auto model =
      loadMILProgram(milFunction(milTensorType("fp32", {3, 2}) + " x, " + milTensorType("int32", {1}) + " i",
                                 {milTensorType("fp32", {1, 2}) + " y = gather(indices = i, x = x);"}, "y"));
  // The nearest invalid value on either side of the valid range -3 to 2.
  for (const int32_t index : {3, -4}) {
    SCOPED_TRACE(index);
    EXPECT_THROW(predict(*model, {{"x", floatArray({3, 2}, counting(6))}, {"i", int32Array({1}, {index})}}),
                 MLModelError);
  }
  // Uses the same model after two failed predictions, so a failure must leave it usable. -3 is the
  // lowest valid index and reads row 0, which holds 0, 1.
  const auto y = predict(*model, {{"x", floatArray({3, 2}, counting(6))}, {"i", int32Array({1}, {-3})}}).at("y");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(testing::floatValues(*y), (std::vector<float>{0, 1}));
}

}  // namespace
}  // namespace sonmark
