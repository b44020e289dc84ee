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

using testing::floatArray;
using testing::floatValues;
using testing::loadMILProgram;
using testing::milFunction;
using testing::predict;

TEST(MLProgramLoweringTest, RunsConstsWeightsAndFloat16Outputs) {
  const std::string program = milFunction(
      "tensor<fp32, [1, 2]> x",
      {R"(string to_fp16 = const()[name = string("to_fp16"), val = string("fp16")];)",
       R"(tensor<fp16, [1, 2]> x16 = cast(dtype = to_fp16, x = x)[name = string("x16")];)",
       R"(tensor<fp16, [3, 2]> w = const()[name = string("w"), val = tensor<fp16, [3, 2]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];)",
       R"(tensor<fp16, [3]> b = const()[name = string("b"), val = tensor<fp16, [3]>([0x1p-1, 0x0p+0, -0x1p+0])];)",
       R"(tensor<fp16, [1, 3]> h = linear(bias = b, weight = w, x = x16)[name = string("h")];)"},
      "h");
  const auto weights = testing::bundle::writeWeightFile({testing::bundle::float16Blob({1, 0, 0, 1, 1, 1})});
  const auto model = loadMILProgram(program, {{"weights/weight.bin", weights.bytes}});
  ASSERT_EQ(model->description().outputs[0].multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
  const auto outputs = predict(*model, {{"x", floatArray({1, 2}, {2, 3})}});
  EXPECT_EQ(outputs.at("h")->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(floatValues(*outputs.at("h")), (std::vector<float>{2.5f, 3.0f, 4.0f}));
}

TEST(MLProgramLoweringTest, StatesAreReadAndWrittenAcrossPredictions) {
  const std::string program = milFunction(
      "tensor<fp16, [1, 2]> x, state<tensor<fp16, [1, 2]>> total",
      {R"(tensor<fp16, [1, 2]> before = read_state(input = total)[name = string("before")];)",
       R"(tensor<fp16, [1, 2]> after = add(x = before, y = x)[name = string("after")];)",
       R"(write_state(data = after, input = total)[name = string("write")];)",
       R"(tensor<fp16, [1, 2]> seen = read_state(input = total)[name = string("seen")];)"},
      "seen");
  const auto model = loadMILProgram(program);
  auto state = model->makeState();
  const auto half = [](std::vector<float> values) {
    auto array = MLMultiArray::make({1, 2}, MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < values.size(); ++i) array->setFloat(i, values[i]);
    return array;
  };
  for (const auto& [input, expected] : std::vector<std::pair<std::vector<float>, std::vector<float>>>{
           {{1, 2}, {1, 2}}, {{0.5f, -4}, {1.5f, -2}}}) {
    const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", half(input)}}), *state);
    EXPECT_EQ(floatValues(*output->multiArray("seen")), expected);
    EXPECT_EQ(floatValues(*state->multiArray("total")), expected);
  }
}

TEST(MLProgramLoweringTest, UnsupportedOpsFailTheLoadNamingTheOpAndStatement) {
  const std::string program = milFunction(
      "tensor<fp32, [2]> x", {R"(tensor<fp32, [2]> y = mystery(x = x)[name = string("y")];)"}, "y");
  const std::string text = testing::errorText<MLModelError>([&] { loadMILProgram(program); });
  EXPECT_NE(text.find("cannot be loaded: model.mil, function main: op 'mystery' (statement at line 4 (y)) is not supported"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace sonmark
