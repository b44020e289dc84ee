/*
 * Follows a Core ML bundle from its description to a model that gives numbers. Two tests hand
 * descriptions built in memory to mlmodel::describeFunction, one reading the result and the other
 * the refusals. The last test writes bundles into a temporary folder and loads them through
 * MLModel::load, so that program, description and output are checked together. Refusals are
 * compared as whole strings, so a change of wording in the runtime has to be repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/MLProgramBundle.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace bundle = testing::bundle;
using coreml::ArrayDataType;
using coreml::FeatureKind;
using testing::errorText;

TEST(MLProgramBundleTest, DescribesAFunctionAsCallersReadIt) {
  coreml::ModelDescription description;
  auto ranged = bundle::arrayFeature("audio", ArrayDataType::float32, {});
  // The feature has no default shape, only a range for each dimension: exactly 1, then 160 upward,
  // with -1 for no upper bound. The shape {1, 160} expected below is thus made of the lower
  // bounds.
  ranged.array.shapeRange = {{1, 1}, {160, -1}};
  auto enumerated = bundle::arrayFeature("mel", ArrayDataType::float16, {1, 80, 100});
  // Enumerated shapes are a closed list, not a span: 200 passes below, while 150 is refused
  // although it lies between the two listed sizes.
  enumerated.array.enumeratedShapes = {{1, 80, 100}, {1, 80, 200}};
  auto optional = bundle::arrayFeature("mask", ArrayDataType::int32, {1, 4});
  optional.isOptional = true;
  description.inputs = {ranged, enumerated, optional, {"step", "", FeatureKind::int64, {}, false}};
  description.outputs = {bundle::arrayFeature("logits", ArrayDataType::float16, {1, 10})};
  description.states = {bundle::arrayFeature("k_cache", ArrayDataType::float16, {1, 4}, FeatureKind::state)};
  description.metadata.userDefined = {{"sample_rate", "16000"}};

  const MLModelDescription described = mlmodel::describeFunction(description, {}, "Model");
  // An ASSERT, because the lines below index the inputs up to 3 and would read past the end of a
  // shorter list.
  ASSERT_EQ(described.inputNames(), (std::vector<std::string>{"audio", "mel", "mask", "step"}));
  const auto& audio = *described.inputs[0].multiArrayConstraint;
  EXPECT_EQ(audio.shape, (std::vector<int64_t>{1, 160}));
  EXPECT_EQ(audio.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);
  EXPECT_TRUE(audio.allowsShape(std::vector<int64_t>{1, 32000}));
  // 32000 is within the second range, so the refusal comes from the first dimension alone, which
  // is fixed at 1.
  EXPECT_FALSE(audio.allowsShape(std::vector<int64_t>{2, 32000}));
  const auto& mel = *described.inputs[1].multiArrayConstraint;
  EXPECT_EQ(mel.dataType, MLMultiArrayDataType::float16);
  EXPECT_TRUE(mel.allowsShape(std::vector<int64_t>{1, 80, 200}));
  EXPECT_FALSE(mel.allowsShape(std::vector<int64_t>{1, 80, 150}));
  EXPECT_TRUE(described.inputs[2].isOptional);
  EXPECT_EQ(described.inputs[3].type, MLFeatureType::int64);
  ASSERT_EQ(described.states.size(), 1u);
  EXPECT_EQ(described.states[0].type, MLFeatureType::state);
  EXPECT_EQ(described.states[0].multiArrayConstraint->shape, (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(described.metadata.at("sample_rate"), "16000");
}

TEST(MLProgramBundleTest, RefusesFeaturesTheRuntimeCannotHandOver) {
  // Describes a model whose single input is the given feature and returns the text of the
  // MLModelError this raises.
  const auto refused = [](coreml::FeatureDescription feature) {
    coreml::ModelDescription description;
    description.inputs = {std::move(feature)};
    return errorText<MLModelError>([&] { mlmodel::describeFunction(description, {}, "Model"); });
  };
  EXPECT_EQ(refused(bundle::arrayFeature("codes", ArrayDataType::int8, {4})),
            "Model 'Model' cannot be loaded: input 'codes' has element type Int8, which this runtime's arrays cannot hold");
  EXPECT_EQ(refused({"picture", "", FeatureKind::image, {}, false}),
            "Model 'Model' cannot be loaded: input 'picture' is of a kind this runtime cannot hand over (feature kind 4)");

  coreml::ModelDescription twoFunctions;
  twoFunctions.functions = {{"encode", {}, {}, {}}, {"decode", {}, {}, {}}};
  // The default does not stand in for a name that is asked for and absent: 'search' is refused,
  // not answered with 'encode'.
  twoFunctions.defaultFunctionName = "encode";
  EXPECT_EQ(errorText<MLModelError>([&] { mlmodel::describeFunction(twoFunctions, "search", "Model"); }),
            "Model 'Model' cannot be loaded: the bundle has no function 'search'");
}

TEST(MLProgramBundleTest, LoadsAndRunsCompiledProgramsAndPackages) {
  testing::TemporaryDirectory folder;
  bundle::CompiledBundleContents contents;
  contents.modelMil = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 2]> x) {
            tensor<fp32, [1, 2]> y = relu(x = x)[name = string("y")];
        } -> (y);
}
)";
  contents.description.inputs = {bundle::arrayFeature("x", ArrayDataType::float32, {1, 2})};
  contents.description.outputs = {bundle::arrayFeature("y", ArrayDataType::float32, {1, 2})};
  bundle::writeCompiledBundle(folder.path() / "Relu.mlmodelc", contents);
  // One negative and one positive value tell a relu from a copy or a blank output: {-1.5, 2.5} has
  // to come back as {0, 2.5}.
  const auto relu = [](const std::shared_ptr<MLModel>& model) {
    const auto output = model->prediction(
        MLDictionaryFeatureProvider({{"x", testing::floatArray({1, 2}, {-1.5f, 2.5f})}}));
    return testing::floatValues(*output->multiArray("y"));
  };
  EXPECT_EQ(relu(MLModel::load(folder.path() / "Relu.mlmodelc")), (std::vector<float>{0.0f, 2.5f}));

  // Only the description is renamed; the program still returns y, and the load has to notice that
  // the two disagree. With writeMetadata off, the refusal names coremldata.bin as the place the
  // description came from.
  contents.description.outputs[0].name = "z";
  contents.writeMetadata = false;
  bundle::writeCompiledBundle(folder.path() / "Wrong.mlmodelc", contents);
  EXPECT_EQ(errorText<MLModelError>([&] { MLModel::load(folder.path() / "Wrong.mlmodelc"); }),
            "Model 'Wrong' cannot be loaded: coremldata.bin describes output 'z', which function main of model.mil "
            "does not return (it returns 'y')");

  // A package is compiled into such a bundle first, so the compiled-model caches keep working.
  bundle::PackageContents package;
  package.description = contents.description;
  package.description.outputs[0].name = "y";
  // The same relu as the text above, put together from operations, so both routes can be held to
  // the same output.
  bundle::MilFunction function;
  function.inputs = {{"x", bundle::MilType::tensor(bundle::MilDataType::fp32, {1, 2})}};
  function.operations = {{"relu", {{"x", {bundle::MilArgument{"x", std::nullopt}}}},
                          {{"y", bundle::MilType::tensor(bundle::MilDataType::fp32, {1, 2})}},
                          {{"name", bundle::MilValue::text("y")}}}};
  function.outputs = {"y"};
  package.program.functions = {function};
  bundle::writePackage(folder.path() / "Relu.mlpackage", package);
  const fs::path compiled = compileModel(folder.path() / "Relu.mlpackage");
  EXPECT_EQ(compiled.filename(), "Relu.mlmodelc");
  EXPECT_TRUE(fs::exists(compiled / "model.mil"));
  // The compiled copy goes together with the folder around it, so the load below cannot be reading
  // this one and has to work from the package.
  fs::remove_all(compiled.parent_path());
  EXPECT_EQ(relu(MLModel::load(folder.path() / "Relu.mlpackage")), (std::vector<float>{0.0f, 2.5f}));

  // This description still names output z, as set above, yet the expected refusal is about the
  // kind of bundle and does not mention the output.
  bundle::writeNeuralNetworkBundle(folder.path() / "Network.mlmodelc", contents.description);
  EXPECT_EQ(errorText<MLModelError>([&] { MLModel::load(folder.path() / "Network.mlmodelc"); }),
            "Model 'Network' cannot be loaded: " + (folder.path() / "Network.mlmodelc").string() +
                " is a compiled NeuralNetwork bundle, which this runtime cannot run");
}

}  // namespace
}  // namespace sonmark
