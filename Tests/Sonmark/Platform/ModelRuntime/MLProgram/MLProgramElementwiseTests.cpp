/*
 * Runs small MIL programs through load and prediction and checks the value y against numbers
 * worked out by hand. The builders turn an op call, its inputs and its expected result into a
 * Case, and expectCases turns each Case into program text, loads it, predicts and compares type,
 * shape and elements. Most rows hold one op, so a failure points at that op through its trace
 * text. The last test goes another way: it expects the load itself to fail and compares the
 * message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

constexpr double kPi = 3.14159265358979323846;

using Inputs = std::map<std::string, std::shared_ptr<MLMultiArray>>;

// One program whose value "y" is checked against values worked out by hand.
struct Case {
  std::string what;
  std::string signature;
  // Statements stand here without their closing semicolon, which expectCases adds. One of them has
  // to bind y, the name that the program returns.
  std::vector<std::string> body;
  // The keys have to be the names that the signature declares.
  Inputs inputs;
  std::vector<int64_t> shape;
  // Doubles hold every int32 and every float32 exactly, so one field serves both element types
  // without rounding the expected value.
  std::vector<double> expected;
  double tolerance = 0;  // relative, and absolute below 1
  // The type y has to come back with, checked apart from its values: an int32 result returned as
  // fp32 fails even where the numbers agree.
  MLMultiArrayDataType type = MLMultiArrayDataType::float32;
};

// `call` on an fp32 input x, giving fp32 y of the shape `shape`.
Case real(std::string what, std::vector<int64_t> xShape, std::vector<float> x, const std::string& call,
          std::vector<int64_t> shape, std::vector<double> expected, double tolerance = 0) {
  // The elements of a braced list are evaluated from left to right, so the statement's text reads
  // shape before std::move(shape) hands it over. Reordering the fields of Case would upset that.
  return {std::move(what), milTensorType("fp32", xShape) + " x", {milTensorType("fp32", shape) + " y = " + call},
          {{"x", floatArray(xShape, x)}}, std::move(shape), std::move(expected), tolerance};
}

// A binary op on fp32 vectors p and q of one length.
Case realPair(std::string what, std::vector<float> p, std::vector<float> q, const std::string& op,
              std::vector<double> expected) {
  // The length of p gives the declared type of both inputs and of y, so q and the result need as
  // many values as p.
  const std::vector<int64_t> shape{static_cast<int64_t>(p.size())};
  const std::string type = milTensorType("fp32", shape);
  return {std::move(what), type + " p, " + type + " q", {type + " y = " + op + "(x = p, y = q)"},
          {{"p", floatArray(shape, p)}, {"q", floatArray(shape, q)}}, shape, std::move(expected)};
}

// A bool value b of fp32 vectors p and q, as 0 and 1.
Case boolean(std::string what, std::vector<float> p, std::vector<float> q, const std::vector<std::string>& body,
             std::vector<double> expected) {
  // As in realPair, p sets the length for q and for the result. The body has to bind a bool b of
  // that same length.
  const std::vector<int64_t> shape{static_cast<int64_t>(p.size())};
  const std::string type = milTensorType("fp32", shape);
  Case row{std::move(what), type + " p, " + type + " q", body, {{"p", floatArray(shape, p)}, {"q", floatArray(shape, q)}},
           shape, std::move(expected)};
  // The cast goes last because it reads b, which the body binds. It lets the bools be checked as
  // numbers: less of {1, 2, 3} and {2, 2, 2} is true, false, false and arrives as 1, 0, 0.
  row.body.push_back(type + " y = cast(dtype = string(\"fp32\"), x = b)");
  return row;
}

// Runs the rows in order, each with a model of its own. The trace adds the row's text to a
// failure, which would otherwise point at the shared checks below.
void expectCases(const std::vector<Case>& cases) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> body;
    for (const auto& statement : row.body) body.push_back(statement + ";");
    // An exception from the load or the prediction becomes a failure of its row, and the loop goes
    // on to the next one. Left uncaught, it would end the test at the first op that throws.
    try {
      const auto model = loadMILProgram(milFunction(row.signature, body, "y"));
      const auto y = predict(*model, row.inputs).at("y");
      EXPECT_EQ(y->dataType(), row.type);
      EXPECT_EQ(y->shape(), row.shape);
      // This one is an ASSERT because the loop below indexes y by the expected count. When it
      // fails it returns from expectCases, so the rows after this one do not run.
      ASSERT_EQ(y->count(), row.expected.size());
      for (std::size_t i = 0; i < row.expected.size(); ++i) {
        // With tolerance 1e-6, an expected 1e6 may be off by 1 and an expected 0.5 by 1e-6. With
        // the default of 0 the difference has to be exactly 0.
        EXPECT_NEAR(y->doubleAt(i), row.expected[i], row.tolerance * std::max(1.0, std::abs(row.expected[i])))
            << "element " << i;
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

TEST(MLProgramElementwiseTest, BinaryArithmeticFollowsMILAndPythonRules) {
  const std::string two = milTensorType("fp32", {2});
  const std::string ints = milTensorType("int32", {5});
  // Being a constant lets kLeast stand in a braced list of doubles; an int32 known only at run
  // time would be a narrowing error there.
  constexpr int32_t kLeast = std::numeric_limits<int32_t>::min();
  // The signs of the operands are mixed because truncation and flooring part only below zero: -7 /
  // 2 is -3.5, which floors to -4 and would truncate to -3. The remainder follows from the floored
  // quotient: 7 by -3 floors to -3, and 7 - (-3)(-3) = -2. The quotients and sums fit their type
  // exactly, so these rows need no tolerance. In the row with the const, -2^31 by -2 is 2^30, or
  // 1073741824.
  expectCases({
      realPair("add", {1, -2.5f}, {0.5f, 2}, "add", {1.5, -0.5}),
      realPair("sub", {1, -2.5f}, {0.5f, 2}, "sub", {0.5, -4.5}),
      realPair("mul", {1.5f, -2}, {2, 3}, "mul", {3, -6}),
      realPair("real_div", {1, -3}, {4, 2}, "real_div", {0.25, -1.5}),
      realPair("pow", {2, 9, 4}, {3, 0.5f, -1}, "pow", {8, 3, 0.25}),
      realPair("maximum", {1, -2}, {0.5f, 3}, "maximum", {1, 3}),
      realPair("minimum", {1, -2}, {0.5f, 3}, "minimum", {0.5, -2}),
      realPair("floor_div rounds toward negative infinity", {7, -7, 7.5f, -7.5f}, {2, 2, -2, 2}, "floor_div",
               {3, -4, -4, -4}),
      realPair("mod takes the divisor's sign", {7, -7, 7, -7.5f}, {3, 3, -3, 2}, "mod", {1, 2, -2, 0.5}),
      // The least int32 by -1 wraps, as two's complement does, instead of stopping the process.
      {"floor_div of negative int32", ints + " p, " + ints + " q", {ints + " y = floor_div(x = p, y = q)"},
       {{"p", int32Array({5}, {7, -7, 7, -7, kLeast})}, {"q", int32Array({5}, {2, 2, -2, -2, -1})}}, {5},
       {3, -4, -4, 3, kLeast}, 0, MLMultiArrayDataType::int32},
      {"mod of negative int32", ints + " p, " + ints + " q", {ints + " y = mod(x = p, y = q)"},
       {{"p", int32Array({5}, {7, -7, 7, -7, kLeast})}, {"q", int32Array({5}, {3, 3, -3, -3, -1})}}, {5},
       {1, 2, -2, -1, 0}, 0, MLMultiArrayDataType::int32},
      {"floor_div of int32 by a rank-0 const", ints + " p", {ints + " y = floor_div(x = p, y = int32(-2))"},
       {{"p", int32Array({5}, {7, -7, 0, 1, kLeast})}}, {5}, {-4, 3, 0, -1, 1073741824}, 0,
       MLMultiArrayDataType::int32},
      // 2^24 + 1 has no float32.
      {"int32 add stays int32 with a rank-0 const", milTensorType("int32", {2}) + " x",
       {milTensorType("int32", {2}) + " y = add(x = x, y = int32(1))"}, {{"x", int32Array({2}, {16777216, -5})}}, {2},
       {16777217, -4}, 0, MLMultiArrayDataType::int32},
      {"int32 real_div declared fp32 divides truly", milTensorType("int32", {2}) + " x",
       {two + " y = real_div(x = x, y = int32(2))"}, {{"x", int32Array({2}, {7, -7})}}, {2}, {3.5, -3.5}},
      real("a rank-0 const broadcasts as y", {3}, {1, 2, 3}, "mul(x = x, y = fp32(0.5))", {3}, {0.5, 1, 1.5}),
      real("a rank-0 const broadcasts as x", {3}, {1, 2, 3}, "sub(x = fp32(1), y = x)", {3}, {0, -1, -2}),
      {"shapes [2, 1] and [1, 3] broadcast to [2, 3]",
       milTensorType("fp32", {2, 1}) + " p, " + milTensorType("fp32", {1, 3}) + " q",
       {milTensorType("fp32", {2, 3}) + " y = add(x = p, y = q)"},
       {{"p", floatArray({2, 1}, {10, 20})}, {"q", floatArray({1, 3}, {1, 2, 3})}}, {2, 3}, {11, 12, 13, 21, 22, 23}},
  });
}

TEST(MLProgramElementwiseTest, ComparisonsLogicAndSelectGiveBools) {
  // A prefix ending in the equals sign, to which the comparison rows append their op. It declares
  // three elements, so those rows use vectors of three.
  const std::string b = milTensorType("bool", {3}) + " b = ";
  const std::string four = milTensorType("bool", {4});
  // The logic ops need bool operands while boolean supplies fp32 inputs, so s and t are made by
  // comparing p and q with 0. With p = {1, 1, -1, -1} and q = {1, -1, 1, -1}, s and t run through
  // all four pairs of the truth table.
  const std::vector<std::string> signs{four + " s = greater(x = p, y = fp32(0))", four + " t = greater(x = q, y = fp32(0))"};
  const auto logic = [&](const std::string& statement) {
    // Works on a copy, so that a row's statement does not end up in the bodies of the rows after
    // it.
    auto body = signs;
    body.push_back(four + " b = " + statement);
    return body;
  };
  // The select row compares x with 0 and puts -1 where that is false: {2, -3, 0.5} gives {2, -1,
  // 0.5}. Its -1 is a single value of rank 0 that has to spread over the three elements.
  expectCases({
      boolean("equal", {1, 2, 3}, {2, 2, 2}, {b + "equal(x = p, y = q)"}, {0, 1, 0}),
      boolean("not_equal", {1, 2, 3}, {2, 2, 2}, {b + "not_equal(x = p, y = q)"}, {1, 0, 1}),
      boolean("greater against a rank-0 const", {1, 2, 3}, {0, 0, 0}, {b + "greater(x = p, y = fp32(2))"}, {0, 0, 1}),
      boolean("greater_equal", {1, 2, 3}, {2, 2, 2}, {b + "greater_equal(x = p, y = q)"}, {0, 1, 1}),
      boolean("less", {1, 2, 3}, {2, 2, 2}, {b + "less(x = p, y = q)"}, {1, 0, 0}),
      boolean("less_equal", {1, 2, 3}, {2, 2, 2}, {b + "less_equal(x = p, y = q)"}, {1, 1, 0}),
      boolean("logical_and", {1, 1, -1, -1}, {1, -1, 1, -1}, logic("logical_and(x = s, y = t)"), {1, 0, 0, 0}),
      boolean("logical_or", {1, 1, -1, -1}, {1, -1, 1, -1}, logic("logical_or(x = s, y = t)"), {1, 1, 1, 0}),
      boolean("logical_xor", {1, 1, -1, -1}, {1, -1, 1, -1}, logic("logical_xor(x = s, y = t)"), {0, 1, 1, 0}),
      boolean("logical_not", {1, 1, -1, -1}, {1, -1, 1, -1}, logic("logical_not(x = s)"), {0, 0, 1, 1}),
      {"select with a rank-0 b", milTensorType("fp32", {3}) + " x",
       {milTensorType("bool", {3}) + " c = greater(x = x, y = fp32(0))",
        milTensorType("fp32", {3}) + " y = select(a = x, b = fp32(-1), cond = c)"},
       {{"x", floatArray({3}, {2, -3, 0.5f})}}, {3}, {2, -1, 0.5}},
  });
}

TEST(MLProgramElementwiseTest, UnaryFunctionsAndActivations) {
  // For results that float32 has to round. Rows without it expect the exact number, as 2^-1 = 0.5
  // or a clipped bound.
  constexpr double tight = 1e-6;
  const auto one = [](std::string what, std::vector<float> x, const std::string& call, std::vector<double> expected,
                      double tolerance = 0) {
    // The size has to be read before the next line moves x away.
    const std::vector<int64_t> shape{static_cast<int64_t>(x.size())};
    return real(std::move(what), shape, std::move(x), call, shape, std::move(expected), tolerance);
  };
  // Inputs of 0 show the default epsilons: rsqrt gives 1/sqrt(1e-12) = 1e6, inverse gives 1/1e-4 =
  // 1e4, and log gives -149 log 2, about -103.3, instead of minus infinity. Other inputs fall on
  // both sides of a bend: sigmoid_hard of 1 is 0.2 + 0.5 = 0.7, while 5 gives 1.5 and is cut to 1.
  // The softmax on axis -2 works down the columns: 0 and 0 give 0.5 each, 1 and 2 give 0.269 and
  // 0.731.
  expectCases({
      one("abs", {-1.5f, 2}, "abs(x = x)", {1.5, 2}),
      one("sqrt", {4, 2.25f}, "sqrt(x = x)", {2, 1.5}),
      one("rsqrt adds its default epsilon 1e-12", {4, 0}, "rsqrt(x = x)", {0.5, 1e6}, tight),
      one("square", {-3, 0.5f}, "square(x = x)", {9, 0.25}),
      one("exp", {0, 1}, "exp(x = x)", {1, std::exp(1.0)}, tight),
      one("exp2", {3, -1}, "exp2(x = x)", {8, 0.5}),
      // 1e-45 is float32's least denormal, 2^-149.
      one("log adds its default epsilon 1e-45", {1, static_cast<float>(std::exp(1.0)), 0}, "log(x = x)",
          {0, 1, -149 * std::log(2.0)}, tight),
      one("log with epsilon", {0, static_cast<float>(std::exp(1.0) - 1)}, "log(epsilon = fp32(1), x = x)", {0, 1}, tight),
      one("sin", {0, static_cast<float>(kPi / 2)}, "sin(x = x)", {0, 1}, tight),
      one("cos", {0, static_cast<float>(kPi)}, "cos(x = x)", {1, -1}, tight),
      one("tan", {0, static_cast<float>(kPi / 4)}, "tan(x = x)", {0, 1}, tight),
      one("asin", {1, 0.5f}, "asin(x = x)", {kPi / 2, kPi / 6}, tight),
      one("acos", {1, 0}, "acos(x = x)", {0, kPi / 2}, tight),
      one("atan", {1, -1}, "atan(x = x)", {kPi / 4, -kPi / 4}, tight),
      one("sinh", {0, 1}, "sinh(x = x)", {0, 1.1752011936}, tight),
      one("cosh", {0, 1}, "cosh(x = x)", {1, 1.5430806348}, tight),
      one("tanh", {0, 1}, "tanh(x = x)", {0, 0.7615941560}, tight),
      one("sigmoid", {0, 2}, "sigmoid(x = x)", {0.5, 0.8807970780}, tight),
      one("sigmoid_hard with alpha 0.2 and beta 0.5 by default", {0, 5, -5, 1}, "sigmoid_hard(x = x)",
          {0.5, 1, 0, 0.7}, tight),
      one("relu", {-1, 2}, "relu(x = x)", {0, 2}),
      one("relu6", {-1, 3, 7}, "relu6(x = x)", {0, 3, 6}),
      one("leaky_relu", {-2, 3}, "leaky_relu(alpha = fp32(0.1), x = x)", {-0.2, 3}, tight),
      one("leaky_relu with alpha 0.01 by default", {-2}, "leaky_relu(x = x)", {-0.02}, tight),
      one("elu", {-1, 3}, "elu(alpha = fp32(2), x = x)", {2 * (std::exp(-1.0) - 1), 3}, tight),
      // x·Φ(x); 0.5x(1 + tanh(√(2/π)(x + 0.044715x³))); x·σ(1.702x).
      one("gelu EXACT by default", {-1, 0, 1, 2}, "gelu(x = x)", {-0.1586552539, 0, 0.8413447461, 1.9544997361}, tight),
      one("gelu TANH_APPROXIMATION", {-1, 0, 1, 2}, "gelu(mode = string(\"TANH_APPROXIMATION\"), x = x)",
          {-0.1588080094, 0, 0.8411919906, 1.9545976941}, tight),
      one("gelu SIGMOID_APPROXIMATION", {-1, 0, 1, 2}, "gelu(mode = string(\"SIGMOID_APPROXIMATION\"), x = x)",
          {-0.1542042341, 0, 0.8457957659, 1.9356586231}, tight),
      one("silu", {0, 1}, "silu(x = x)", {0, 0.7310585786}, tight),
      one("softplus", {0, 1}, "softplus(x = x)", {std::log(2.0), 1.3132616875}, tight),
      one("softsign", {1, -3}, "softsign(x = x)", {0.5, -0.75}),
      one("erf", {0, 1}, "erf(x = x)", {0, 0.8427007929}, tight),
      one("clip", {-3, 0.5f, 5}, "clip(alpha = fp32(-1), beta = fp32(2), x = x)", {-1, 0.5, 2}),
      one("clamped_relu", {-2, 1, 3, -10}, "clamped_relu(alpha = fp32(0.5), beta = fp32(2), x = x)", {-1, 1, 2, -5}),
      one("thresholded_relu keeps x from alpha on", {0.5f, 1, 2}, "thresholded_relu(alpha = fp32(1), x = x)", {0, 1, 2}),
      one("round half to even", {-2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 0.6f}, "round(x = x)", {-2, -2, 0, 0, 2, 2, 1}),
      one("floor", {-1.5f, 1.5f}, "floor(x = x)", {-2, 1}),
      one("ceil", {-1.5f, 1.5f}, "ceil(x = x)", {-1, 2}),
      one("sign", {-3, 0, 2}, "sign(x = x)", {-1, 0, 1}),
      one("inverse adds its default epsilon 1e-4", {2, 0}, "inverse(x = x)", {1 / 2.0001, 1e4}, tight),
      real("softmax on axis -2 of [2, 2]", {2, 2}, {0, 1, 0, 2}, "softmax(axis = int32(-2), x = x)", {2, 2},
           {0.5, 0.2689414214, 0.5, 0.7310585786}, tight),
      real("softmax on the last axis by default", {1, 2}, {0, static_cast<float>(std::log(3.0))}, "softmax(x = x)",
           {1, 2}, {0.25, 0.75}, tight),
  });
}

TEST(MLProgramElementwiseTest, IntegerInputsKeepTheirType) {
  const std::string ints = milTensorType("int32", {2});
  // The second input is 2^24 + 1. An op that went through float32 would bring it back as 16777216,
  // so abs, relu and round show that the integer path is kept.
  const auto integer = [&](std::string what, const std::string& call, std::vector<double> expected) {
    return Case{std::move(what), ints + " x", {ints + " y = " + call}, {{"x", int32Array({2}, {-3, 16777217})}},
                {2}, std::move(expected), 0, MLMultiArrayDataType::int32};
  };
  // The cumsum row adds -3 and 16777217 to get 16777214; rounding the input to float32 first would
  // give 16777213. In the square row 46340 is the largest int32 whose square still fits:
  // 2147395600, against a limit of 2147483647.
  expectCases({
      integer("abs", "abs(x = x)", {3, 16777217}),
      integer("relu", "relu(x = x)", {0, 16777217}),
      integer("round", "round(x = x)", {-3, 16777217}),
      integer("maximum", "maximum(x = x, y = int32(16777218))", {16777218, 16777218}),
      integer("cumsum", "cumsum(x = x)", {-3, 16777214}),
      {"square", ints + " x", {ints + " y = square(x = x)"}, {{"x", int32Array({2}, {-3, 46340})}}, {2},
       {9, 2147395600}, 0, MLMultiArrayDataType::int32},
  });
}

TEST(MLProgramElementwiseTest, ReductionsAxesAndKeepDims) {
  const std::vector<float> x{1, 2, 3, 4, 5, 6};  // [[1, 2, 3], [4, 5, 6]]
  // An empty values list stands for the shared x above, so this helper cannot express a reduction
  // of an empty input. Values given in its place have to number six, for the shape [2, 3].
  const auto reduce = [&](std::string what, const std::string& call, std::vector<int64_t> shape,
                          std::vector<double> expected, std::vector<float> values = {}, double tolerance = 0) {
    return real(std::move(what), {2, 3}, values.empty() ? x : values, call, std::move(shape), std::move(expected),
                tolerance);
  };
  // The argument text that selects axis 1, pasted into the calls below; it is not a value of 1.
  const std::string one = "axes = tensor<int32, [1]>([1])";
  // Like reduce, but y is declared int32 and expected as int32, since the result is an index into
  // the axis and not an element of x.
  const auto argument = [](std::string what, const std::string& call, std::vector<int64_t> shape,
                           std::vector<float> values, std::vector<double> expected) {
    // The declared type of y reads shape before the later std::move(shape), which the
    // left-to-right order of a braced list guarantees.
    return Case{std::move(what), milTensorType("fp32", {2, 3}) + " x", {milTensorType("int32", shape) + " y = " + call},
                {{"x", floatArray({2, 3}, values)}}, std::move(shape), std::move(expected), 0,
                MLMultiArrayDataType::int32};
  };
  // Axis -2 of a rank-2 input is axis 0, so the sums are 1 + 4, 2 + 5 and 3 + 6. Reducing every
  // axis without keep_dims leaves the empty shape, which still holds one element. The row of 1000s
  // needs the maximum taken out first, because exp(1000) is infinite in float32. In the softmax
  // row the maximum 0.5 at index 1 gives 10 · 1 + 0.5 = 10.5; the later of the two tied places
  // would give 20.5.
  expectCases({
      reduce("reduce_sum on axis 1", "reduce_sum(" + one + ", x = x)", {2}, {6, 15}),
      reduce("reduce_sum on axis -2 keeping dims", "reduce_sum(axes = tensor<int32, [1]>([-2]), keep_dims = bool(true), x = x)",
             {1, 3}, {5, 7, 9}),
      reduce("reduce_sum of every axis when axes are absent", "reduce_sum(x = x)", {}, {21}),
      reduce("reduce_sum of every axis keeping dims", "reduce_sum(keep_dims = bool(true), x = x)", {1, 1}, {21}),
      reduce("reduce_mean", "reduce_mean(axes = tensor<int32, [1]>([0]), x = x)", {3}, {2.5, 3.5, 4.5}),
      reduce("reduce_max", "reduce_max(" + one + ", x = x)", {2}, {3, 6}),
      reduce("reduce_min keeping dims", "reduce_min(axes = tensor<int32, [1]>([0]), keep_dims = bool(true), x = x)",
             {1, 3}, {1, 2, 3}),
      reduce("reduce_prod of both axes keeping dims",
             "reduce_prod(axes = tensor<int32, [2]>([1, 0]), keep_dims = bool(true), x = x)", {1, 1}, {720}),
      reduce("reduce_prod of every axis", "reduce_prod(x = x)", {}, {720}),
      reduce("reduce_prod on axis 1", "reduce_prod(" + one + ", x = x)", {2}, {6, 120}),
      reduce("reduce_l1_norm", "reduce_l1_norm(" + one + ", x = x)", {2}, {6, 15}, {-1, 2, -3, 4, -5, 6}),
      reduce("reduce_l2_norm", "reduce_l2_norm(" + one + ", x = x)", {2}, {5, 13}, {3, 4, 0, 0, -5, 12}, 1e-6),
      reduce("reduce_log_sum", "reduce_log_sum(" + one + ", x = x)", {2}, {std::log(6.0), std::log(15.0)}, {}, 1e-6),
      reduce("reduce_log_sum_exp does not overflow", "reduce_log_sum_exp(" + one + ", x = x)", {2},
             {std::log(3.0), 1000 + std::log(3.0)}, {0, 0, 0, 1000, 1000, 1000}, 1e-6),
      reduce("reduce_sum_square", "reduce_sum_square(" + one + ", x = x)", {2}, {14, 77}),
      argument("reduce_argmax gives the first of equal maxima", "reduce_argmax(axis = int32(1), x = x)", {2},
               {1, 3, 3, 5, 5, 0}, {1, 0}),
      argument("reduce_argmin gives the first of equal minima, keeping dims",
               "reduce_argmin(axis = int32(0), keep_dims = bool(true), x = x)", {1, 3}, {2, 0, 0, 0, 0, 2}, {1, 0, 0}),
      argument("reduce_argmax on the last axis by default", "reduce_argmax(x = x)", {2}, {1, 3, 2, 9, 8, 7}, {1, 0}),
      // exp(-100) adds nothing to 2, so the tied probabilities are 0.5 exactly; y = 10 · index + value.
      {"reduce_max and reduce_argmax of one softmax give the first of tied maxima",
       milTensorType("fp32", {1, 4}) + " x",
       {milTensorType("fp32", {1, 4}) + " p = softmax(axis = int32(1), x = x)",
        milTensorType("fp32", {1, 1}) + " m = reduce_max(" + one + ", keep_dims = bool(true), x = p)",
        milTensorType("int32", {1}) + " i = reduce_argmax(axis = int32(1), x = p)",
        milTensorType("fp32", {1}) + " f = cast(dtype = string(\"fp32\"), x = i)",
        milTensorType("fp32", {1}) + " t = mul(x = f, y = fp32(10))",
        milTensorType("fp32", {1, 1}) + " y = add(x = m, y = t)"},
       {{"x", floatArray({1, 4}, {-100, 0, 0, -100})}}, {1, 1}, {10.5}},
      {"reduce_sum of int32 stays int32", milTensorType("int32", {2, 2}) + " x",
       {milTensorType("int32", {2}) + " y = reduce_sum(" + one + ", x = x)"},
       {{"x", int32Array({2, 2}, {16777217, 1, 2, 3})}}, {2}, {16777218, 5}, 0, MLMultiArrayDataType::int32},
  });
}

TEST(MLProgramElementwiseTest, CumulativeSums) {
  const std::vector<float> x{1, 2, 3, 4, 5, 6};  // [[1, 2, 3], [4, 5, 6]]
  // The arguments are pasted right before x = x, so a list that is not empty has to end with a
  // comma and a space.
  const auto cumsum = [&](std::string what, const std::string& arguments, std::vector<double> expected) {
    return real(std::move(what), {2, 3}, x, "cumsum(" + arguments + "x = x)", {2, 3}, std::move(expected));
  };
  // On the row [1, 2, 3], exclusive leaves the element itself out and gives 0, 1, 3; reverse sums
  // from the end and gives 6, 5, 3; both together give 5, 3, 0. The default axis 0 adds down the
  // columns, so the second row becomes 5, 7, 9.
  expectCases({
      cumsum("on axis 0 by default", "", {1, 2, 3, 5, 7, 9}),
      cumsum("on axis -1", "axis = int32(-1), ", {1, 3, 6, 4, 9, 15}),
      cumsum("exclusive", "axis = int32(1), exclusive = bool(true), ", {0, 1, 3, 0, 4, 9}),
      cumsum("reverse", "axis = int32(1), reverse = bool(true), ", {6, 5, 3, 15, 11, 6}),
      cumsum("exclusive and reverse", "axis = int32(1), exclusive = bool(true), reverse = bool(true), ",
             {5, 3, 0, 11, 6, 0}),
  });
}

TEST(MLProgramElementwiseTest, UnsupportedValuesFailTheLoadNamingThem) {
  const auto refusal = [](const std::string& call, std::vector<int64_t> shape) {
    // This program does not pass through expectCases, so the semicolon is added here.
    const std::string program =
        milFunction(milTensorType("fp32", {2, 3}) + " x", {milTensorType("fp32", shape) + " y = " + call + ";"}, "y");
    const std::string text = testing::errorText<MLModelError>([&] { loadMILProgram(program); });
    // Drops what the message says before model.mil, so that the comparison covers just the place
    // and the reason. If the marker is missing, find gives npos, which min turns into the text's
    // size; substr then returns an empty string, and the comparison fails without an out_of_range
    // exception.
    return text.substr(std::min(text.find("model.mil"), text.size()));
  };
  // The whole remaining message is compared, including the line of the statement, so a change in
  // the number of lines that milFunction writes before the body changes these expected texts as
  // well.
  EXPECT_EQ(refusal("gelu(mode = string(\"FAST\"), x = x)", {2, 3}),
            "model.mil, function main: gelu (statement at line 4 (y)): the mode 'FAST' is not supported");
  // For rank 2 the axes run from -2 to 1, which makes 2 the first value past the end.
  EXPECT_EQ(refusal("reduce_sum(axes = tensor<int32, [1]>([2]), x = x)", {2}),
            "model.mil, function main: reduce_sum (statement at line 4 (y)): the axis 2 is out of range for an input "
            "of rank 2");
}

}  // namespace
}  // namespace sonmark
