#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing {
namespace {

namespace fs = std::filesystem;
using coreml::ArrayDataType;

ProcessResult runCensus(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), (binaryDir() / "sonmark-coreml-census").string());
  return runProcess(arguments);
}

TEST(CensusProgramTest, PrintsEachBundleOfAFolderAndFailsWhenOneCannotRun) {
  TemporaryDirectory folder;
  bundle::CompiledBundleContents contents;
  contents.modelMil = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 2]> x) {
            tensor<fp32, [1, 2]> y = relu(x = x)[name = string("y")];
            tensor<fp32, [1, 2]> z = mystery(x = y)[name = string("z")];
            tensor<fp32, [1, 2]> w = gelu(mode = string("FAST"), x = y)[name = string("w")];
            tensor<fp32, [1, 2]> v = add(x = z, y = w)[name = string("v")];
        } -> (v);
}
)";
  contents.description.inputs = {bundle::arrayFeature("x", ArrayDataType::float32, {1, 2})};
  contents.description.outputs = {bundle::arrayFeature("v", ArrayDataType::float32, {1, 2})};
  bundle::writeCompiledBundle(folder.path() / "models" / "Relu.mlmodelc", contents);
  bundle::writeNeuralNetworkBundle(folder.path() / "models" / "Old.mlmodelc", contents.description);

  const auto result = runCensus({(folder.path() / "models").string()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardOutput,
            (folder.path() / "models" / "Old.mlmodelc").string() +
                ": compiled NeuralNetwork bundle\n"
                "  error: a compiled NeuralNetwork bundle, which this runtime cannot run\n"
                "  cannot run\n" +
                (folder.path() / "models" / "Relu.mlmodelc").string() +
                ": compiled ML program (model.mil, program(1.3))\n"
                "  function main <ios18>, the default\n"
                "  ops: add 1, gelu 1, mystery 1, relu 1\n"
                "  unsupported: gelu (statement at line 6 (w)): the mode 'FAST' is not supported\n"
                "  unsupported: op mystery\n"
                "  cannot run\n");
}

// Faults that a library would once have thrown in the middle of the census are reported as the
// statements that hold them, and the census goes on to the next bundle.
TEST(CensusProgramTest, ReportsConstantsThatCannotBecomeTheirOutputAndGoesOn) {
  const auto program = [](const std::string& statements) {
    return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 2]> x) {\n" + statements +
           "            tensor<fp32, [1, 2]> y = relu(x = x)[name = string(\"y\")];\n        } -> (y);\n}\n";
  };
  TemporaryDirectory folder;
  bundle::CompiledBundleContents contents;
  contents.modelMil = program(
      R"(            tensor<fp32, [4]> c = const()[name = string("c"), val = tensor<fp32, [4]>([1, 2, 3, 4])];
            const()[name = string("k"), val = fp32(1)];
            tensor<fp32, [3]> r = reshape(x = c, shape = tensor<int32, [1]>([3]))[name = string("r")];
)");
  contents.description.inputs = {bundle::arrayFeature("x", ArrayDataType::float32, {1, 2})};
  contents.description.outputs = {bundle::arrayFeature("y", ArrayDataType::float32, {1, 2})};
  bundle::writeCompiledBundle(folder.path() / "A.mlmodelc", contents);
  contents.modelMil = program("");
  bundle::writeCompiledBundle(folder.path() / "B.mlmodelc", contents);

  const auto result = runCensus({folder.path().string()});
  EXPECT_EQ(result.exitStatus, 1) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            (folder.path() / "A.mlmodelc").string() +
                ": compiled ML program (model.mil, program(1.3))\n"
                "  function main <ios18>, the default\n"
                "  ops: const 2, relu 1, reshape 1\n"
                "  unsupported: const (statement at line 5): it has 0 outputs; a const has one\n"
                "  unsupported: reshape (statement at line 6 (r)): its output tensor<fp32, [3]> holds 3 elements, but x "
                "holds 4\n"
                "  cannot run\n" +
                (folder.path() / "B.mlmodelc").string() +
                ": compiled ML program (model.mil, program(1.3))\n"
                "  function main <ios18>, the default\n"
                "  ops: relu 1\n"
                "  runs\n");
}

// What a load would refuse past its budget, the census reports before anything is allocated: a
// state of 8 GB, and 4 MB of weights that would decode to 4 GB.
TEST(CensusProgramTest, ReportsWhatWouldPassTheLoadBudget) {
  TemporaryDirectory folder;
  const auto weights = bundle::writeWeightFile(
      {bundle::float16Blob(std::vector<float>(2 << 20, 0.5f)),
       bundle::packedBlob(bundle::BlobType::uint1, 1, std::vector<int64_t>(1024, 1))});
  const auto blob = [&](std::size_t i) {
    return "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(weights.offsets[i]) + "))";
  };
  bundle::CompiledBundleContents contents;
  contents.modelMil = "program(1.3)\n{\n"
                     "    func main<ios18>(tensor<fp32, [1]> x, state<tensor<fp16, [65536, 65536]>> cache) {\n"
                     "            tensor<fp16, [1073741824]> w = constexpr_lut_to_dense(indices = tensor<uint1, [1024]>(" +
                     blob(1) + "), lut = tensor<fp16, [1, 2, 1048576]>(" + blob(0) +
                     "), vector_axis = int32(0))[name = string(\"w\")];\n"
                     "            tensor<fp32, [1]> y = relu(x = x)[name = string(\"y\")];\n"
                     "        } -> (y);\n}\n";
  contents.weightFiles = {{"weights/weight.bin", weights.bytes}};
  contents.description.inputs = {bundle::arrayFeature("x", ArrayDataType::float32, {1})};
  contents.description.outputs = {bundle::arrayFeature("y", ArrayDataType::float32, {1})};
  contents.description.states = {
      bundle::arrayFeature("cache", ArrayDataType::float16, {65536, 65536}, coreml::FeatureKind::state)};
  bundle::writeCompiledBundle(folder.path() / "Huge.mlmodelc", contents);

  const auto result = runCensus({(folder.path() / "Huge.mlmodelc").string()});
  EXPECT_EQ(result.exitStatus, 1);
  const std::string& text = result.standardOutput;
  EXPECT_NE(text.find("  unsupported: constexpr_lut_to_dense (statement at line 4 (w)): it decodes to 4294967296 "
                      "bytes, past the load's budget of "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  unsupported: the state 'cache' (state<tensor<fp16, [65536, 65536]>>) takes 8589934592 bytes, "
                      "past the load's budget of "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  cannot run\n"), std::string::npos) << text;
}

// The census and the test-support tools that take arguments answer a request for help the same
// way: their usage on standard output, and a clean exit.
TEST(CensusProgramTest, TheToolsAnswerHelpWithTheirUsage) {
  for (const char* tool : {"sonmark-coreml-census", "sonmark-fixtures", "sonmark-speak", "hub-fetch",
                           "compile-lock-child", "sonmark-compile"}) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(tool) + " " + flag);
      const auto result = runProcess({(binaryDir() / tool).string(), flag});
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(result.standardOutput.rfind(std::string("usage: ") + tool + " ", 0), 0u) << result.standardOutput;
      EXPECT_EQ(result.standardError, "");
    }
  }
}

// The exporters' compiler: each package compiled by the library and put at its target, which it replaces.
TEST(CensusProgramTest, TheCompileToolPutsEachCompiledPackageAtItsTarget) {
  TemporaryDirectory folder;
  const fs::path package = writeModelPackage(folder.path(), affineFixture());
  const fs::path target = folder.path() / "out" / "Affine.mlmodelc";
  fs::create_directories(target / "stale");
  const auto result = runProcess({(binaryDir() / "sonmark-compile").string(), package.string(), target.string()});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_FALSE(fs::exists(target / "stale"));
  EXPECT_EQ(MLModel::load(target)->description(), affineFixture().description);

  const auto missing = runProcess({(binaryDir() / "sonmark-compile").string(), (folder.path() / "No.mlpackage").string(),
                                   target.string()});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.standardError.find("No"), std::string::npos) << missing.standardError;
  EXPECT_EQ(runProcess({(binaryDir() / "sonmark-compile").string(), package.string()}).exitStatus, 2);
}

TEST(CensusProgramTest, RefusesMissingArgumentsAndPaths) {
  EXPECT_EQ(runCensus({}).exitStatus, 2);
  const auto missing = runCensus({"/nonexistent/models"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.standardError, "sonmark-coreml-census: /nonexistent/models does not exist\n");
}

}  // namespace
}  // namespace sonmark::testing
