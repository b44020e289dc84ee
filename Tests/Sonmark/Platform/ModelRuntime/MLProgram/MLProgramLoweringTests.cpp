/*
 * Loads small MIL programs as models and checks what they compute, or the error text when loading
 * must fail. Most tests write the program as text through milFunction and load it with
 * loadMILProgram; the name test instead builds the operations as structures, writes a package to a
 * temporary folder and loads it from there. State lives in an object made by the model and passed
 * to each prediction, so the tests that use it make it once and reuse it across calls. Inputs are
 * chosen so that results are exact in half precision and can be compared for equality.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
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

// The input [2, 3] is cast to fp16 and multiplied by the rows [1, 0], [0, 1] and [1, 1], giving
// [2, 3, 5]. The bias, written in hexadecimal floats as 0.5, 0 and -1, brings that to [2.5, 3, 4].
TEST(MLProgramLoweringTest, RunsConstsWeightsAndFloat16Outputs) {
  const std::string program = milFunction(
      "tensor<fp32, [1, 2]> x",
      {R"(string to_fp16 = const()[name = string("to_fp16"), val = string("fp16")];)",
       R"(tensor<fp16, [1, 2]> x16 = cast(dtype = to_fp16, x = x)[name = string("x16")];)",
       R"(tensor<fp16, [3, 2]> w = const()[name = string("w"), val = tensor<fp16, [3, 2]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];)",
       R"(tensor<fp16, [3]> b = const()[name = string("b"), val = tensor<fp16, [3]>([0x1p-1, 0x0p+0, -0x1p+0])];)",
       R"(tensor<fp16, [1, 3]> h = linear(bias = b, weight = w, x = x16)[name = string("h")];)"},
      "h");
  // The six values fill the 3 by 2 weight row by row. The blob is stored as fp16 to match the
  // declared type of w, and the program reads it at offset 64 of the file named by the key below.
  const auto weights = testing::bundle::writeWeightFile({testing::bundle::float16Blob({1, 0, 0, 1, 1, 1})});
  const auto model = loadMILProgram(program, {{"weights/weight.bin", weights.bytes}});
  // The declared output type is checked before predicting, and the returned array's type after,
  // since the description and the computed result could disagree.
  ASSERT_EQ(model->description().outputs[0].multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
  const auto outputs = predict(*model, {{"x", floatArray({1, 2}, {2, 3})}});
  EXPECT_EQ(outputs.at("h")->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(floatValues(*outputs.at("h")), (std::vector<float>{2.5f, 3.0f, 4.0f}));
}

// The order of statements matters here: before reads the old total, write_state stores the sum,
// and seen reads again, so the output shows the new total. If the second read were moved ahead of
// the write, the output would lag one call behind.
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
  // Builds the input as float16, the type the program declares for x.
  const auto half = [](std::vector<float> values) {
    auto array = MLMultiArray::make({1, 2}, MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < values.size(); ++i) array->setFloat(i, values[i]);
    return array;
  };
  // A fresh state counts as zero, so the first call yields its own input. The second adds [0.5,
  // -4] to [1, 2] and must give [1.5, -2], which fails if the state is reset between calls.
  for (const auto& [input, expected] : std::vector<std::pair<std::vector<float>, std::vector<float>>>{
           {{1, 2}, {1, 2}}, {{0.5f, -4}, {1.5f, -2}}}) {
    const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", half(input)}}), *state);
    EXPECT_EQ(floatValues(*output->multiArray("seen")), expected);
    // The caller's state object must hold the same total as the output, so the write is visible
    // outside the program too.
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

// Faults that a library would meet (a reshape of a constant to another element count, a const
// with nowhere to go) are refused by the op itself, naming its statement.
TEST(MLProgramLoweringTest, ConstantsThatCannotBecomeTheirOutputFailTheLoadByName) {
  const std::string four = R"(tensor<fp32, [4]> c = const()[name = string("c"), val = tensor<fp32, [4]>([1, 2, 3, 4])];)";
  // The last case has no output, so its message gives the line without a name in parentheses.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(tensor<fp32, [3]> r = reshape(x = c, shape = tensor<int32, [1]>([3]))[name = string("r")];)",
       "reshape (statement at line 5 (r)): its output tensor<fp32, [3]> holds 3 elements, but x holds 4"},
      {R"(tensor<fp32, [1, 3]> r = expand_dims(x = c, axes = tensor<int32, [1]>([0]))[name = string("r")];)",
       "expand_dims (statement at line 5 (r)): its output tensor<fp32, [1, 3]> holds 3 elements, but x holds 4"},
      {R"(tensor<fp32, [2]> r = squeeze(x = c)[name = string("r")];)",
       "squeeze (statement at line 5 (r)): its output tensor<fp32, [2]> holds 2 elements, but x holds 4"},
      {R"(const()[name = string("k"), val = fp32(1)];)",
       "const (statement at line 5): it has 0 outputs; a const has one"},
  };
  for (const auto& [statement, expected] : cases) {
    // y depends only on x, not on r, so the load has to fail even though the bad statement does
    // not feed the program's output.
    const std::string program = milFunction(
        "tensor<fp32, [3]> x", {four, statement, R"(tensor<fp32, [3]> y = relu(x = x)[name = string("y")];)"}, "y");
    const std::string text = testing::errorText<MLModelError>([&] { loadMILProgram(program); });
    // A result of 0 from rfind with start 0 means the text begins with this prefix. What follows
    // "Program" in the model's name is left open, so the rest of the message is matched
    // separately.
    EXPECT_EQ(text.rfind("Model 'Program", 0), 0u) << text;
    EXPECT_NE(text.find("' cannot be loaded: model.mil, function main: " + expected), std::string::npos) << text;
  }
}

// Names as a package may hold them reach the lowered program only as string literals that read
// back exactly: each loads and runs under its own name, as an input, a state and an output.
TEST(MLProgramLoweringTest, AnyNameOfAPackageLoadsAndPredictsUnderItself) {
  namespace bundle = testing::bundle;
  using bundle::MilArgument;
  using bundle::MilDataType;
  using bundle::MilType;
  using bundle::MilValue;
  // An argument either refers to a value by name, with no immediate, or carries the value itself,
  // as the next helper builds it.
  const auto name = [](const std::string& value) { return std::vector<MilArgument>{{value, std::nullopt}}; };
  const auto immediate = [](MilValue value) { return std::vector<MilArgument>{{"", std::move(value)}}; };
  testing::TemporaryDirectory folder;
  int index = 0;
  // The names include quotes, line breaks, a trailing backslash that could escape a closing quote,
  // words that have a meaning in program text, and bytes that are not valid UTF-8. The explicit
  // length 8 keeps the part after the zero byte, where a plain C string would end at "nul".
  for (const std::string& feature : std::vector<std::string>{"say \"hi\"", "two\nlines", "back\\slash\\", "def", "return", "self", "inputs",
                                    "Gr\u00fc\u00dfe \u4f60\u597d", "x\"]\n    return outputs\n#", std::string("nul\0byte", 8),
                                    "\x01\x7f\xff"}) {
    // PrintToString escapes unprintable characters, so a failure shows which name was in use.
    SCOPED_TRACE(::testing::PrintToString(feature));
    const std::string state = feature + " state";
    const std::string output = feature + " out";
    const MilType pair = MilType::tensor(MilDataType::fp32, {1, 2});
    const MilType halfPair = MilType::tensor(MilDataType::fp16, {1, 2});
    bundle::MilFunction function;
    function.inputs = {{feature, pair}, {state, MilType::state(MilDataType::fp16, {1, 2})}};
    // Intermediate values get names derived from the feature as well, each with a different ending
    // so that none collide. The relu output ignores the state, which lets output and state be
    // checked independently.
    function.operations = {
        {"read_state", {{"input", name(state)}}, {{feature + "'", halfPair}}, {}},
        {"cast", {{"x", name(feature)}, {"dtype", immediate(MilValue::text("fp16"))}}, {{feature + "\"", halfPair}}, {}},
        {"add", {{"x", name(feature + "'")}, {"y", name(feature + "\"")}}, {{feature + "+", halfPair}}, {}},
        {"write_state", {{"data", name(feature + "+")}, {"input", name(state)}}, {}, {}},
        {"relu", {{"x", name(feature)}}, {{output, pair}}, {}},
    };
    function.outputs = {output};
    bundle::PackageContents package;
    package.description.inputs = {bundle::arrayFeature(feature, coreml::ArrayDataType::float32, {1, 2})};
    package.description.outputs = {bundle::arrayFeature(output, coreml::ArrayDataType::float32, {1, 2})};
    package.description.states = {
        bundle::arrayFeature(state, coreml::ArrayDataType::float16, {1, 2}, coreml::FeatureKind::state)};
    package.program.functions = {function};
    // Files are numbered because several of the names could not serve as file names.
    const auto path = folder.path() / ("Names" + std::to_string(index++) + ".mlpackage");
    bundle::writePackage(path, package);

    const auto model = MLModel::load(path);
    EXPECT_EQ(model->description().inputNames(), std::vector<std::string>{feature});
    auto states = model->makeState();
    // The second call shows that the state persists: relu gives [0, 2.5] both times, while the
    // state goes from [-1.5, 2.5] to [-3, 5].
    for (int call = 1; call <= 2; ++call) {
      const auto result = model->prediction(
          MLDictionaryFeatureProvider({{feature, floatArray({1, 2}, {-1.5f, 2.5f})}}), *states);
      EXPECT_EQ(result->featureNames(), std::set<std::string>{output});
      EXPECT_EQ(floatValues(*result->multiArray(output)), (std::vector<float>{0, 2.5f}));
      EXPECT_EQ(floatValues(*states->multiArray(state)), (std::vector<float>{-1.5f * call, 2.5f * call}));
    }
  }
}

}  // namespace
}  // namespace sonmark
