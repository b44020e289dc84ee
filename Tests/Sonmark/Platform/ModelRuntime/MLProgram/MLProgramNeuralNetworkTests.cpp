/*
 * Runs single neural network operations as small MIL programs and compares their output with
 * numbers worked out by hand. The text helpers turn shapes and values into MIL literals and const
 * statements; each table row combines these with one call, and expectCases loads the program,
 * feeds it x and checks the shape and values of y. Rows are independent, since each gets its own
 * model. The last test goes the other way and checks the message given when a variant is refused
 * at load.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark {
namespace {

using testing::floatArray;
using testing::floatValues;
using testing::loadMILProgram;
using testing::milFunction;
using testing::predict;

// Its exponential is 3, so scores of [ln 3, 0] give softmax weights in the ratio 3 to 1.
const float kLog3 = std::log(3.0f);

// Writes {1, 2} as "[1, 2]" and an empty list as "[]". The same form serves for the shape in a
// type and for a flat list of integers.
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

std::string fp32(const std::vector<int64_t>& shape) { return "tensor<fp32, " + shapeText(shape) + ">"; }

// A one-dimensional int32 literal whose length comes from the list: {2, 1} becomes "tensor<int32,
// [1 + 1 entries]>" in the sense that the declared size is 2, followed by ([2, 1]).
std::string ints(const std::vector<int64_t>& values) {
  return "tensor<int32, [" + std::to_string(values.size()) + "]>(" + shapeText(values) + ")";
}

// The values as a literal nested as the shape.
std::string nested(const std::vector<int64_t>& shape, const std::vector<float>& values, std::size_t dimension,
                   std::size_t& next) {
  // Each call writes one bracket level and recurses until the last dimension, where numbers are
  // taken. The position next is shared by reference through the recursion, so values are consumed
  // in row-major order: shape {2, 2} with 1, 2, 3, 4 gives [[1, 2], [3, 4]]. The shape needs at
  // least one dimension.
  std::string text = "[";
  for (int64_t i = 0; i < shape[dimension]; ++i) {
    if (i > 0) text += ", ";
    if (dimension + 1 < shape.size()) {
      text += nested(shape, values, dimension + 1, next);
    } else {
      char number[32];
      // Nine significant digits are enough for a float to read back exactly. Too few values make
      // at() throw; surplus ones are not noticed.
      std::snprintf(number, sizeof number, "%.9g", values.at(next++));
      text += number;
    }
  }
  return text + "]";
}

// The name serves both as the variable that later statements refer to and as the statement's name
// attribute, and the type is written twice because the literal repeats it.
std::string constant(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& values) {
  std::size_t next = 0;
  return fp32(shape) + " " + name + " = const()[name = string(\"" + name + "\"), val = " + fp32(shape) + "(" +
         nested(shape, values, 0, next) + ")];";
}

// y = `call` on the input x, after the const statements, against values worked out by hand.
struct LayerCase {
  // Shown in the trace when the row fails.
  const char* what;
  std::vector<int64_t> xShape;
  std::vector<float> x;
  // Complete statements, placed ahead of the call so that it can refer to their names.
  std::vector<std::string> constants;
  std::string call;
  // Used twice: as the type declared for y in the program and as the shape the result must have.
  std::vector<int64_t> shape;
  std::vector<float> expected;
};

// An exception from loading or predicting is recorded as a failure of its row and the loop goes
// on. A wrong element count is different: ASSERT_EQ returns from this function, so the remaining
// rows are not run.
void expectCases(const std::vector<LayerCase>& cases) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    auto body = row.constants;
    body.push_back(fp32(row.shape) + " y = " + row.call + "[name = string(\"y\")];");
    try {
      const auto model = loadMILProgram(milFunction(fp32(row.xShape) + " x", body, "y"));
      const auto y = predict(*model, {{"x", floatArray(row.xShape, row.x)}}).at("y");
      EXPECT_EQ(y->shape(), row.shape);
      const auto values = floatValues(*y);
      ASSERT_EQ(values.size(), row.expected.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // The tolerance is relative for large values and absolute for small ones: an expected 200
        // may be off by 0.002, an expected 0 by 0.00001.
        EXPECT_NEAR(values[i], row.expected[i], 1e-5 * std::max(1.0f, std::abs(row.expected[i]))) << "element " << i;
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// y[i] = x[i] + 10·x[i + 1] on [1, 2, 3, 4] (or [1 … 5]) unless the row says otherwise.
TEST(MLProgramNeuralNetworkTest, ConvolutionsPadAsTheirPadTypeSays) {
  // With weights 1 and 10 the result shows which neighbours took part: 21 is 1 + 10·2, a leading
  // 10 means a zero was padded before, and a final 4 means one was padded after.
  const std::string w = constant("w", {1, 1, 2}, {1, 10});
  const std::vector<float> four{1, 2, 3, 4};
  // At stride 2 over five values, "same" needs one padded element, so the windows are [1, 2], [3,
  // 4] and [5, 0], giving 21, 43 and 5. Custom padding {2, 1} turns the input into [0, 0, 1, 2, 3,
  // 4, 0], hence six outputs. Dilation 2 pairs elements two apart: 1 + 10·3 = 31. The depthwise
  // row computes 2x + 1 on the first channel and -x + 1 on the second.
  expectCases({
      {"valid", {1, 1, 4}, four, {w}, "conv(x = x, weight = w, pad_type = string(\"valid\"))", {1, 1, 3}, {21, 32, 43}},
      {"same pads the odd element after", {1, 1, 4}, four, {w}, "conv(x = x, weight = w, pad_type = string(\"same\"))",
       {1, 1, 4}, {21, 32, 43, 4}},
      {"same_lower pads it before", {1, 1, 4}, four, {w},
       "conv(x = x, weight = w, pad_type = string(\"same_lower\"))", {1, 1, 4}, {10, 21, 32, 43}},
      {"same with stride 2 gives ceil(5 / 2)", {1, 1, 5}, {1, 2, 3, 4, 5}, {w},
       "conv(x = x, weight = w, pad_type = string(\"same\"), strides = " + ints({2}) + ")", {1, 1, 3}, {21, 43, 5}},
      {"custom pads two before and one after", {1, 1, 4}, four, {w},
       "conv(x = x, weight = w, pad_type = string(\"custom\"), pad = " + ints({2, 1}) + ")", {1, 1, 6},
       {0, 10, 21, 32, 43, 4}},
      {"custom, equal pads, stride 2", {1, 1, 4}, four, {w},
       "conv(x = x, weight = w, pad_type = string(\"custom\"), pad = " + ints({1, 1}) + ", strides = " + ints({2}) + ")",
       {1, 1, 3}, {10, 32, 4}},
      {"dilation 2", {1, 1, 4}, four, {w}, "conv(x = x, weight = w, dilations = " + ints({2}) + ")", {1, 1, 2},
       {31, 42}},
      {"depthwise: groups = channels, with a bias", {1, 2, 3}, {1, 2, 3, 4, 5, 6},
       {constant("w", {2, 1, 1}, {2, -1}), constant("b", {2}, {1, 1})},
       "conv(x = x, weight = w, bias = b, groups = int32(2))", {1, 2, 3}, {3, 5, 7, -3, -4, -5}},
      // y[i][j] = x[i][j] + x[i + 1][j + 1]; pad is [H before, H after, W before, W after].
      {"2-D custom: two rows after, one column before", {1, 1, 2, 2}, {1, 2, 3, 4},
       {constant("w", {1, 1, 2, 2}, {1, 0, 0, 1})},
       "conv(x = x, weight = w, pad_type = string(\"custom\"), pad = " + ints({0, 2, 1, 0}) + ")", {1, 1, 3, 2},
       {3, 5, 0, 3, 0, 0}},
  });
}

// The full output of x = [1, 2] through w = [1, 10, 100] at stride 2 is [1, 10, 102, 20, 200].
TEST(MLProgramNeuralNetworkTest, TransposedConvolutionsCropAndExtendTheFullOutput) {
  // The two input elements write their copies of the kernel two positions apart, so they overlap
  // only in the middle, where 100 + 2 = 102. Any crop can be read off from which ends are gone.
  const std::string w = constant("w", {1, 1, 3}, {1, 10, 100});
  // The groups and 2-D rows leave this out and run at the default stride of 1.
  const std::string stride = ", strides = " + ints({2});
  // Padding removes elements here instead of adding them. Pads {1, 1} alone would leave [10, 102,
  // 20]; asking for length 4 brings back the 200. Length 6 goes one past the full output, where no
  // kernel reaches and only the bias 0.5 remains. In the groups row the second channel gives [3,
  // -3 + 4, -4] = [3, 1, -4]. In the 2-D row the full output is [[2, 4], [6, 8]], and its first
  // column is dropped.
  expectCases({
      {"valid keeps the full output", {1, 1, 2}, {1, 2}, {w}, "conv_transpose(x = x, weight = w" + stride + ")",
       {1, 1, 5}, {1, 10, 102, 20, 200}},
      {"custom crops one before", {1, 1, 2}, {1, 2}, {w},
       "conv_transpose(x = x, weight = w, pad_type = string(\"custom\"), pad = " + ints({1, 0}) + stride + ")",
       {1, 1, 4}, {10, 102, 20, 200}},
      {"custom crops two after", {1, 1, 2}, {1, 2}, {w},
       "conv_transpose(x = x, weight = w, pad_type = string(\"custom\"), pad = " + ints({0, 2}) + stride + ")",
       {1, 1, 3}, {1, 10, 102}},
      {"same gives D·stride, cropping after", {1, 1, 2}, {1, 2}, {w},
       "conv_transpose(x = x, weight = w, pad_type = string(\"same\")" + stride + ")", {1, 1, 4}, {1, 10, 102, 20}},
      {"output_shape with pad 1: PyTorch's output padding", {1, 1, 2}, {1, 2}, {w},
       "conv_transpose(x = x, weight = w, pad_type = string(\"custom\"), pad = " + ints({1, 1}) +
           ", output_shape = " + ints({1, 1, 4}) + stride + ")",
       {1, 1, 4}, {10, 102, 20, 200}},
      {"output_shape past the full output holds the bias", {1, 1, 2}, {1, 2}, {w, constant("b", {1}, {0.5f})},
       "conv_transpose(x = x, weight = w, bias = b, output_shape = " + ints({1, 1, 6}) + stride + ")", {1, 1, 6},
       {1.5f, 10.5f, 102.5f, 20.5f, 200.5f, 0.5f}},
      {"groups: each channel its own kernel", {1, 2, 2}, {1, 2, 3, 4}, {constant("w", {2, 1, 2}, {1, 1, 1, -1})},
       "conv_transpose(x = x, weight = w, groups = int32(2))", {1, 2, 3}, {1, 3, 2, 3, 1, -4}},
      {"2-D: a column cropped before", {1, 1, 1, 1}, {2}, {constant("w", {1, 1, 2, 2}, {1, 2, 3, 4})},
       "conv_transpose(x = x, weight = w, pad_type = string(\"custom\"), pad = " + ints({0, 0, 1, 0}) + ")",
       {1, 1, 2, 1}, {4, 8}},
  });
}

TEST(MLProgramNeuralNetworkTest, PoolingHonoursCeilModeAndPadding) {
  // Five elements do not divide into windows of two, so the last one, 3, is dropped, kept or
  // paired depending on the mode.
  const std::vector<float> x{1, 5, 2, 4, 3};
  const std::string window = "kernel_sizes = " + ints({2}) + ", strides = " + ints({2});
  // Ends just before the value, so that each row appends its own pads as {before, after}.
  const std::string custom = ", pad_type = string(\"custom\"), pad = ";
  // The negative row tells the padding value apart: padding with 0 would make its first maximum 0
  // instead of -1. In the average rows the first window is [0, 1], which gives 0.5 when the
  // padding counts and 1 when it does not. With ceil_mode the part-window holding only 6 is
  // divided by 1, not by the kernel size. The l2 row takes the root of the sum of squares: 3 and 4
  // give 5.
  expectCases({
      {"max, valid", {1, 1, 5}, x, {}, "max_pool(x = x, " + window + ", pad_type = string(\"valid\"))", {1, 1, 2},
       {5, 4}},
      {"max, ceil_mode keeps the last part-window", {1, 1, 5}, x, {},
       "max_pool(x = x, " + window + ", pad_type = string(\"valid\"), ceil_mode = bool(true))", {1, 1, 3}, {5, 4, 3}},
      {"max, same_lower pads before", {1, 1, 5}, x, {}, "max_pool(x = x, " + window + ", pad_type = string(\"same_lower\"))",
       {1, 1, 3}, {1, 5, 4}},
      {"max pads with -inf", {1, 1, 3}, {-1, -2, -3}, {},
       "max_pool(x = x, kernel_sizes = " + ints({2}) + ", strides = " + ints({1}) + custom + ints({1, 0}) + ")",
       {1, 1, 3}, {-1, -1, -2}},
      {"average counts the padding", {1, 1, 5}, x, {}, "avg_pool(x = x, " + window + custom + ints({1, 1}) + ")",
       {1, 1, 3}, {0.5f, 3.5f, 3.5f}},
      {"average excludes the padding", {1, 1, 5}, x, {},
       "avg_pool(x = x, " + window + custom + ints({1, 1}) + ", exclude_padding_from_average = bool(true))", {1, 1, 3},
       {1, 3.5f, 3.5f}},
      {"average, unequal padding, counted", {1, 1, 5}, x, {}, "avg_pool(x = x, " + window + custom + ints({1, 0}) + ")",
       {1, 1, 3}, {0.5f, 3.5f, 3.5f}},
      {"average, unequal padding, excluded", {1, 1, 5}, x, {},
       "avg_pool(x = x, " + window + custom + ints({1, 0}) + ", exclude_padding_from_average = bool(true))", {1, 1, 3},
       {1, 3.5f, 3.5f}},
      {"average, ceil_mode divides the part-window by what it holds", {1, 1, 5}, {1, 5, 2, 4, 6}, {},
       "avg_pool(x = x, " + window + ", pad_type = string(\"valid\"), ceil_mode = bool(true))", {1, 1, 3}, {3, 3, 6}},
      {"2-D max", {1, 1, 2, 3}, {1, 2, 3, 4, 5, 6}, {},
       "max_pool(x = x, kernel_sizes = " + ints({2, 2}) + ", strides = " + ints({1, 1}) + ", pad_type = string(\"valid\"))",
       {1, 1, 1, 2}, {5, 6}},
      {"l2", {1, 1, 5}, {3, 4, 6, 8, 1}, {}, "l2_pool(x = x, " + window + ", pad_type = string(\"valid\"))", {1, 1, 2},
       {5, 10}},
  });
}

// Epsilon is added to the variance before the square root, and the values are picked to make the
// roots whole numbers.
TEST(MLProgramNeuralNetworkTest, NormalisationsUseTheirEpsilonAndAxes) {
  // The second batch_norm channel is (2 - 3) / 2·2 + 1 = 0, then 2. A constant channel normalises
  // to 0, leaving just beta, -1. Over the leading axis the columns [1, 3] by [2, 6] normalise to
  // -1 and 1, and gamma runs along that axis too, so it scales whole rows: the second becomes [2,
  // 2]. In local_response_norm alpha is divided by the size: channel 0 sees both, 1 + (1 + 4) / 2
  // = 3.5, while channel 1 sees only itself, 1 + 4 / 2 = 3.
  expectCases({
      // var + epsilon = [1, 4]
      {"batch_norm", {1, 2, 2}, {1, 3, 2, 4},
       {constant("m", {2}, {2, 3}), constant("v", {2}, {0.75f, 3.75f}), constant("g", {2}, {1, 2}),
        constant("b", {2}, {0, 1})},
       "batch_norm(x = x, mean = m, variance = v, gamma = g, beta = b, epsilon = fp32(0.25))", {1, 2, 2},
       {-1, 1, 0, 2}},
      // channel 0: mean 2, var 1 (+3); channel 1 constant
      {"instance_norm", {1, 2, 2}, {1, 3, 10, 10}, {constant("g", {2}, {2, 1}), constant("b", {2}, {1, -1})},
       "instance_norm(x = x, gamma = g, beta = b, epsilon = fp32(3))", {1, 2, 2}, {0, 2, -1, -1}},
      {"layer_norm over the last axis", {2, 2}, {1, 3, 2, 6}, {constant("g", {2}, {1, 2}), constant("b", {2}, {0, 1})},
       "layer_norm(x = x, axes = " + ints({-1}) + ", gamma = g, beta = b, epsilon = fp32(0))", {2, 2}, {-1, 3, -1, 3}},
      {"layer_norm over a leading axis", {2, 2}, {1, 3, 2, 6}, {constant("g", {2}, {1, 2})},
       "layer_norm(x = x, axes = " + ints({0}) + ", gamma = g, epsilon = fp32(0))", {2, 2}, {-1, -1, 2, 2}},
      {"l2_norm over the last three axes", {1, 1, 2}, {3, 4}, {}, "l2_norm(x = x, epsilon = fp32(0))", {1, 1, 2},
       {0.6f, 0.8f}},
      // An even size looks one channel further after than before.
      {"local_response_norm, size 2", {1, 2, 1}, {1, 2}, {},
       "local_response_norm(x = x, size = int32(2), alpha = fp32(1), beta = fp32(1), k = fp32(1))", {1, 2, 1},
       {1 / 3.5f, 2 / 3.0f}},
  });
}

TEST(MLProgramNeuralNetworkTest, ResamplingFollowsItsAlignment) {
  // Between 1 and 2 an interpolated value shows its sampling position directly: 1.25 was taken a
  // quarter of the way along.
  const std::vector<float> pair{1, 2};
  // With aligned corners four outputs sit at 0, 1/3, 2/3 and 1. With half-pixel centres output i
  // sits at (i + 0.5) / 2 - 0.5, which is -0.25, 0.25, 0.75 and 1.25; the two outside the input
  // are held at its ends, giving 1, 1.25, 1.75 and 2. Nearest at scale 1.5 takes inputs 0, 0 and
  // 1.
  expectCases({
      {"nearest, integer scale", {1, 1, 2, 2}, {1, 2, 3, 4}, {},
       "upsample_nearest_neighbor(x = x, scale_factor_height = fp32(2), scale_factor_width = fp32(1))", {1, 1, 4, 2},
       {1, 2, 1, 2, 3, 4, 3, 4}},
      {"nearest, fractional scale", {1, 1, 1, 2}, pair, {},
       "upsample_nearest_neighbor(x = x, scale_factor_width = fp32(1.5))", {1, 1, 1, 3}, {1, 1, 2}},
      {"nearest, rank 3", {1, 1, 2}, pair, {}, "upsample_nearest_neighbor(x = x, scale_factor_width = fp32(2))",
       {1, 1, 4}, {1, 1, 2, 2}},
      {"bilinear aligns the corners by default", {1, 1, 1, 2}, pair, {},
       "upsample_bilinear(x = x, scale_factor_width = fp32(2))", {1, 1, 1, 4}, {1, 4 / 3.0f, 5 / 3.0f, 2}},
      {"bilinear on half-pixel centres", {1, 1, 1, 2}, pair, {},
       "upsample_bilinear(x = x, scale_factor_width = fp32(2), align_corners = bool(false))", {1, 1, 1, 4},
       {1, 1.25f, 1.75f, 2}},
      {"resize_bilinear ALIGN_CORNERS", {1, 1, 1, 2}, pair, {},
       "resize_bilinear(x = x, target_size_height = int32(1), target_size_width = int32(4), sampling_mode = "
       "string(\"ALIGN_CORNERS\"))",
       {1, 1, 1, 4}, {1, 4 / 3.0f, 5 / 3.0f, 2}},
      {"resize_bilinear UNALIGN_CORNERS", {1, 1, 1, 2}, pair, {},
       "resize_bilinear(x = x, target_size_height = int32(1), target_size_width = int32(4), sampling_mode = "
       "string(\"UNALIGN_CORNERS\"))",
       {1, 1, 1, 4}, {1, 1.25f, 1.75f, 2}},
      // DEFAULT samples output i at i·in/out: 0, 0.5, 1, then past the last input, which it keeps.
      {"resize_bilinear without sampling_mode is DEFAULT", {1, 1, 1, 2}, pair, {},
       "resize_bilinear(x = x, target_size_height = int32(1), target_size_width = int32(4))", {1, 1, 1, 4},
       {1, 1.5f, 2, 2}},
      // At 0 and 2 of [1, 2, 3, 4], where half-pixel centres would give 1.5 and 3.5.
      {"resize_bilinear DEFAULT shrinking", {1, 1, 1, 4}, {1, 2, 3, 4}, {},
       "resize_bilinear(x = x, target_size_height = int32(1), target_size_width = int32(2), sampling_mode = "
       "string(\"DEFAULT\"))",
       {1, 1, 1, 2}, {1, 3}},
      // Rows and columns at 0, 2/3 and 1 (4/3 kept at the last): the middle row is 1/3·[1, 2] + 2/3·[3, 4].
      {"resize_bilinear DEFAULT on both axes, rank 3", {1, 2, 2}, {1, 2, 3, 4}, {},
       "resize_bilinear(x = x, target_size_height = int32(3), target_size_width = int32(3), sampling_mode = "
       "string(\"DEFAULT\"))",
       {1, 3, 3}, {1, 5 / 3.0f, 2, 7 / 3.0f, 3, 10 / 3.0f, 3, 11 / 3.0f, 4}},
      {"resize_nearest_neighbor", {1, 1, 1, 2}, pair, {},
       "resize_nearest_neighbor(x = x, target_size_height = int32(1), target_size_width = int32(3))", {1, 1, 1, 3},
       {1, 1, 2}},
  });
}

// Scores [ln 3, 0] / sqrt(2)·sqrt(2) over values [10, 20]: softmax [3/4, 1/4].
TEST(MLProgramNeuralNetworkTest, AttentionAndProductsWorkedByHand) {
  // The factor sqrt(2) cancels the division by the root of the key size, 2, so the scores come out
  // as exactly ln 3 and 0.
  const float q = std::sqrt(2.0f) * kLog3;
  const std::vector<std::string> kv{constant("k", {1, 2, 2}, {1, 0, 0, 1}), constant("v", {1, 2, 1}, {10, 20})};
  // Copies the shared key and value statements before adding a mask, so kv stays unchanged for the
  // other rows.
  const auto with = [&](std::string mask) {
    auto statements = kv;
    statements.push_back(std::move(mask));
    return statements;
  };
  // Without a mask the result is 3/4·10 + 1/4·20 = 12.5. The boolean mask leaves just the first
  // value, 10. The additive mask raises the second score to ln 3 as well, so both weigh 1/2 and
  // give 15. The einsum rows sum over w separately for each h: 1·1 + 2·2 = 5 and 3·10 + 4·20 =
  // 110. In the matmul row transposing the vector changes nothing, but transposing m gives [5, 11]
  // where the plain product would be [7, 10].
  expectCases({
      {"attention", {1, 1, 2}, {q, 0}, kv, "scaled_dot_product_attention(query = x, key = k, value = v)", {1, 1, 1},
       {12.5f}},
      {"attention, a boolean mask keeps what is true", {1, 1, 2}, {q, 0},
       with("tensor<bool, [1, 1, 2]> m = const()[name = string(\"m\"), val = tensor<bool, [1, 1, 2]>([[[true, false]]])];"),
       "scaled_dot_product_attention(query = x, key = k, value = v, attn_mask = m)", {1, 1, 1}, {10}},
      {"attention, an additive mask", {1, 1, 2}, {q, 0}, with(constant("m", {1, 1, 2}, {0, kLog3})),
       "scaled_dot_product_attention(query = x, key = k, value = v, attn_mask = m)", {1, 1, 1}, {15}},
      {"einsum chw,whr->chr", {1, 2, 2}, {1, 2, 3, 4}, {constant("b", {2, 2, 1}, {1, 10, 2, 20})},
       "einsum(values = (x, b), equation = string(\"chw,whr->chr\"))", {1, 2, 1}, {5, 110}},
      {"einsum nchw,nwhu->nchu", {1, 1, 2, 2}, {1, 2, 3, 4}, {constant("b", {1, 2, 2, 1}, {1, 10, 2, 20})},
       "einsum(values = (x, b), equation = string(\"nchw,nwhu->nchu\"))", {1, 1, 2, 1}, {5, 110}},
      {"matmul of a vector, both transposed", {2}, {1, 2}, {constant("m", {2, 2}, {1, 2, 3, 4})},
       "matmul(x = x, y = m, transpose_x = bool(true), transpose_y = bool(true))", {2}, {5, 11}},
  });
}

TEST(MLProgramNeuralNetworkTest, UnsupportedVariantsFailTheLoadByName) {
  // The text is the part of the message that must appear, not the whole of it.
  struct Refusal {
    std::vector<std::string> body;
    std::string text;
  };
  const std::vector<Refusal> refusals{
      {{constant("b", {2, 2}, {1, 0, 0, 1}), "tensor<fp32, [2, 2]> y = einsum(values = (x, b), equation = "
                                             "string(\"ij,jk->ik\"))[name = string(\"y\")];"},
       "einsum (statement at line 5 (y)): equation 'ij,jk->ik' is not supported: only the forms nchw,nwhu->nchu and "
       "chw,whr->chr are"},
      {{"tensor<fp32, [2, 4]> y = upsample_bilinear(x = x, scale_factor_width = fp32(2), align_corners = bool(false), "
        "half_pixel_centers = bool(false))[name = string(\"y\")];"},
       "upsample_bilinear (statement at line 4 (y)): align_corners and half_pixel_centers both false is not supported"},
  };
  for (const auto& refusal : refusals) {
    // Loading alone has to throw, since no prediction is made here.
    const std::string text = testing::errorText<MLModelError>(
        [&] { loadMILProgram(milFunction("tensor<fp32, [2, 2]> x", refusal.body, "y")); });
    EXPECT_NE(text.find(refusal.text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sonmark
