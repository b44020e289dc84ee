/*
 * Writes bundles of one small affine program into a temporary folder with the test-side writer,
 * then reads them back through kind detection, the compiled reader, the package reader, package
 * compilation and the census. The program is held twice, as model.mil text and as a protobuf
 * structure, and both share one description and one weight file, so a change to a name, a shape or
 * the weight offset has to be made in both. The malformed bundles are the valid ones with a small
 * change, made either to the contents before writing or to the files afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/CoreML/Census.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/ExpectError.h"
#include "Support/TestEnvironment.h"

namespace sonmark::coreml {
namespace {

namespace fs = std::filesystem;
namespace bundle = testing::bundle;
using testing::errorText;

// An ofstream does not create folders, so the parents are made first; folders that already exist
// are no error, which lets a test overwrite a file inside a finished bundle. The temporary stream
// closes at the end of its statement, so the text is on disk when the function returns.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// y = a · w + b, with w read from the weight file: the inputs in the description's order (b
// first), which model.mil's sorted order does not show.
constexpr const char* kAffineProgram = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-version", "3510.2.1"}})]
{
    func main<ios18>(tensor<fp32, [1, 2]> a, tensor<fp32, [1, 3]> b) {
            tensor<fp32, [2, 3]> w = const()[name = string("w"), val = tensor<fp32, [2, 3]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [1, 3]> y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = a, y = w)[name = string("y")];
            tensor<fp32, [1, 3]> z = add(x = y, y = b)[name = string("z")];
        } -> (z);
}
)";

// Shared by the compiled and the package form, so that both readers are compared with the same
// value.
ModelDescription affineDescription() {
  ModelDescription description;
  // The order carries meaning: a reader that took the inputs from the program would give a before
  // b and fail the comparison.
  description.inputs = {bundle::arrayFeature("b", ArrayDataType::float32, {1, 3}),
                        bundle::arrayFeature("a", ArrayDataType::float32, {1, 2})};
  description.outputs = {bundle::arrayFeature("z", ArrayDataType::float32, {1, 3})};
  return description;
}

// One record of six floats for the 2 x 3 matrix w. The file header takes 64 bytes, so the record
// starts at offset 64, the offset both programs name, and its 24 bytes of data start at 128.
std::string affineWeights() { return bundle::writeWeightFile({bundle::float32Blob({1, 2, 3, 4, 5, 6})}).bytes; }

bundle::CompiledBundleContents affineBundle() {
  bundle::CompiledBundleContents contents;
  contents.modelMil = kAffineProgram;
  contents.description = affineDescription();
  // The key is relative to the bundle's folder, while the program names the same file with
  // @model_path in front.
  contents.weightFiles = {{"weights/weight.bin", affineWeights()}};
  return contents;
}

// The same program as a package holds it.
bundle::PackageContents affinePackage() {
  using bundle::MilArgument;
  using bundle::MilDataType;
  using bundle::MilType;
  using bundle::MilValue;
  bundle::MilFunction function;
  // The program lists a before b, the reverse of the description, just as the text form does.
  function.inputs = {{"a", MilType::tensor(MilDataType::fp32, {1, 2})}, {"b", MilType::tensor(MilDataType::fp32, {1, 3})}};
  // A constant has no inputs; its value is an attribute. The path and the offset 64 must match the
  // BLOBFILE of the text form, or the comparison after compiling fails.
  bundle::MilOperation weight{"const", {}, {{"w", MilType::tensor(MilDataType::fp32, {2, 3})}},
                              {{"name", MilValue::text("w")},
                               {"val", MilValue::blob(MilType::tensor(MilDataType::fp32, {2, 3}),
                                                      "@model_path/weights/weight.bin", 64)}}};
  // An argument with an empty name carries an immediate value, and one with a name and no value
  // refers to an input or an earlier result. The shapes work out as [1, 2] times [2, 3], giving
  // [1, 3].
  bundle::MilOperation product{"matmul",
                               {{"transpose_x", {MilArgument{"", MilValue::boolean(false)}}},
                                {"transpose_y", {MilArgument{"", MilValue::boolean(false)}}},
                                {"x", {MilArgument{"a", std::nullopt}}},
                                {"y", {MilArgument{"w", std::nullopt}}}},
                               {{"y", MilType::tensor(MilDataType::fp32, {1, 3})}},
                               {{"name", MilValue::text("y")}}};
  // The parameter y and the value y are different things here: parameter x takes the product y,
  // and parameter y takes the input b.
  bundle::MilOperation sum{"add",
                           {{"x", {MilArgument{"y", std::nullopt}}}, {"y", {MilArgument{"b", std::nullopt}}}},
                           {{"z", MilType::tensor(MilDataType::fp32, {1, 3})}},
                           {{"name", MilValue::text("z")}}};
  // In order of definition, as in the text: w is used by the product, and the product by the sum.
  // The comparison with the compiled form depends on this order.
  function.operations = {weight, product, sum};
  function.outputs = {"z"};
  bundle::PackageContents contents;
  contents.description = affineDescription();
  contents.program.functions = {function};
  contents.weights = affineWeights();
  return contents;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own folder and bundle
// names may repeat between tests.
class BundleReaderTest : public ::testing::Test {
 protected:
  // The name may hold several components, such as "models/b/Affine.mlmodelc"; nothing is created
  // on disk.
  fs::path path(const std::string& name) const { return folder.path() / name; }
  testing::TemporaryDirectory folder;
};

// Four of the folders share the extension .mlmodelc but are of different kinds, so the extension
// alone cannot decide.
TEST_F(BundleReaderTest, TellsBundleKindsApartByWhatTheyHold) {
  const auto linux = path("Linux.mlmodelc");
  // Here coremldata.bin is a line of text, whereas in a compiled program it is binary; the file's
  // presence alone does not tell the two apart.
  writeText(linux / "coremldata.bin", "sonmark-mlmodelc 1\n");
  writeText(linux / "model.pt", "module");
  bundle::writeCompiledBundle(path("Program.mlmodelc"), affineBundle());
  bundle::writeNeuralNetworkBundle(path("Network.mlmodelc"), affineDescription());
  // The pipeline has its coremldata.bin below modelNames and none at the top; model0 is left
  // empty, so detection must not depend on what the inner model holds.
  writeText(path("Pipeline.mlmodelc") / "modelNames" / "coremldata.bin", "names");
  fs::create_directories(path("Pipeline.mlmodelc") / "model0");
  bundle::writePackage(path("Package.mlpackage"), affinePackage());
  writeText(path("Empty.mlmodelc") / "notes.txt", "nothing");

  // A folder with unrelated files and a path that does not exist both give nullopt; neither is an
  // error for detection.
  const std::vector<std::pair<std::string, std::optional<BundleKind>>> cases = {
      {"Linux.mlmodelc", BundleKind::linuxForm},
      {"Program.mlmodelc", BundleKind::mlProgram},
      {"Network.mlmodelc", BundleKind::neuralNetwork},
      {"Pipeline.mlmodelc", BundleKind::pipeline},
      {"Package.mlpackage", BundleKind::package},
      {"Empty.mlmodelc", std::nullopt},
      {"Missing.mlmodelc", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(detectBundleKind(path(name)), kind) << name;
}

TEST_F(BundleReaderTest, ReadsACompiledProgramInTheDescriptionsOrderWithItsWeights) {
  bundle::writeCompiledBundle(path("Affine.mlmodelc"), affineBundle());
  const MLProgramBundle read = readCompiledMLProgram(path("Affine.mlmodelc"));

  EXPECT_EQ(read.kind, BundleKind::mlProgram);
  // The bundle contents set no version, so 9 is the writer's default.
  EXPECT_EQ(read.specificationVersion, 9);
  EXPECT_EQ(read.description, affineDescription());
  ASSERT_TRUE(read.metadata.has_value());
  // The bundle reader must give the same program as parsing the text directly.
  EXPECT_EQ(read.program, readMILText(kAffineProgram));
  // The lookup takes the path as the program spells it, with @model_path, while the display name
  // is relative to the bundle.
  const WeightFile* weights = read.weightFile("@model_path/weights/weight.bin");
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->displayName(), "weights/weight.bin");
  // 64 is the offset of the record, not of its data; six float32 values of 4 bytes give 24.
  EXPECT_EQ(weights->data(64, DataType::float32, 6).size(), 24u);
}

// Follows one package through both readers: it is read directly, compiled into a new folder, and
// read again from there. The description and the function must survive the change from protobuf to
// text.
TEST_F(BundleReaderTest, ReadsAPackageAndCompilesItIntoABundleThatReadsTheSame) {
  bundle::writePackage(path("Affine.mlpackage"), affinePackage());
  const MLProgramBundle package = readPackage(path("Affine.mlpackage"));
  EXPECT_EQ(package.kind, BundleKind::package);
  // The path starts at the package's own folder, so it includes Data, which the paths in the
  // manifest leave out.
  EXPECT_EQ(package.programFile, "Data/com.apple.CoreML/model.mlmodel");
  EXPECT_EQ(package.description, affineDescription());
  ASSERT_NE(package.weightFile("@model_path/weights/weight.bin"), nullptr);
  EXPECT_EQ(package.weightFile("@model_path/weights/weight.bin")->displayName(),
            "Data/com.apple.CoreML/weights/weight.bin");

  compilePackage(path("Affine.mlpackage"), path("Affine.mlmodelc"));
  const MLProgramBundle compiled = readCompiledMLProgram(path("Affine.mlmodelc"));
  EXPECT_EQ(compiled.description, package.description);
  ASSERT_EQ(compiled.program.functions.size(), 1u);
  Function expected = package.program.functions[0];
  Function actual = compiled.program.functions[0];
  // Only the compiled side is reset, so the package's operations must have a default location
  // already. Where an operation stood in model.mil is not a difference between the two forms.
  for (auto& operation : actual.operations) operation.location = {};
  EXPECT_EQ(actual, expected);
  // Compiling must carry the weight file along and keep the record at the same offset.
  EXPECT_EQ(compiled.weightFile("@model_path/weights/weight.bin")->data(64, DataType::float32, 6).size(), 24u);
}

// Every malformed bundle names the file and the cause (a missing file also its path); whoever
// loads it adds the bundle's name.
TEST_F(BundleReaderTest, RefusesBundlesWhoseFilesDisagreeOrLeaveTheBundle) {
  // Replaces the first occurrence in the program text. If the text is not found, find gives npos
  // and replace throws std::out_of_range, so a case cannot go on with an unchanged program.
  const auto withProgram = [](std::string from, std::string to) {
    auto contents = affineBundle();
    contents.modelMil.replace(contents.modelMil.find(from), from.size(), to);
    return contents;
  };
  struct Case {
    const char* what;
    // A function rather than a value, so the contents are built when the case runs.
    std::function<bundle::CompiledBundleContents()> contents;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an input the program does not take",
       [] {
         auto contents = affineBundle();
         contents.description.inputs.push_back(bundle::arrayFeature("c", ArrayDataType::float32, {1}));
         return contents;
       },
       "coremldata.bin describes input 'c', which function main of model.mil does not take"},
      {"an output the program does not return",
       [] {
         auto contents = affineBundle();
         // The program does compute a value y, but returns z; being defined in the function is not
         // enough for an output.
         contents.description.outputs[0].name = "y";
         // Without metadata.json, the description under test can come from coremldata.bin alone.
         contents.writeMetadata = false;
         return contents;
       },
       "coremldata.bin describes output 'y', which function main of model.mil does not return (it returns 'z')"},
      {"a weight file above the bundle",
       [&] { return withProgram("@model_path/weights/weight.bin", "@model_path/../weight.bin"); },
       "model.mil: the weight file \"@model_path/../weight.bin\" would lie outside the bundle"},
      {"a weight file by an absolute path",
       [&] { return withProgram("@model_path/weights/weight.bin", "/etc/passwd"); },
       "model.mil: the weight file \"/etc/passwd\" does not lie under @model_path"},
      {"a missing weight file",
       [] {
         auto contents = affineBundle();
         // The reference in model.mil stays, so the reader meets a path that is valid but has no
         // file behind it.
         contents.weightFiles.clear();
         return contents;
       },
       "weights/weight.bin: File not found: "},
      {"a reference to the data rather than its record",
       [&] { return withProgram("offset = uint64(64)", "offset = uint64(128)"); },
       "weights/weight.bin: offset 128 is the data of the record at offset 64; a BLOBFILE offset names the record"},
      {"a truncated coremldata.bin is read by its own reader", [] { return affineBundle(); },
       "coremldata.bin: the file is 40 bytes long, shorter than the 83-byte header"},
  };
  for (const auto& testCase : cases) {
    // The index comes from the element's address, so the loop must bind by reference; the seven
    // cases get the folders Case0 to Case6.
    const auto target = path(std::string("Case") + std::to_string(&testCase - cases.data()) + ".mlmodelc");
    bundle::writeCompiledBundle(target, testCase.contents());
    // The label itself selects this step: a label without the word "truncated" leaves the file
    // whole, and the read would then succeed.
    if (std::string(testCase.what).find("truncated") != std::string::npos) {
      fs::resize_file(target / "coremldata.bin", 40);
    }
    const std::string text = errorText<BundleError>([&] { readCompiledMLProgram(target); });
    // rfind from position 0 matches at the start only, making this a prefix test. The missing
    // file's message goes on with a path in the temporary folder, which is not known beforehand.
    EXPECT_EQ(text.rfind(testCase.error, 0), 0u) << testCase.what << ": " << text;
  }
}

TEST_F(BundleReaderTest, RefusesPackagesOfOtherModelKindsAndRootsOutsideTheirData) {
  auto network = affinePackage();
  // Given model bytes take the place of the encoded program, so the package has a valid manifest
  // around a model of another kind.
  network.modelBytes = bundle::encodeNeuralNetworkModel(6, affineDescription());
  bundle::writePackage(path("Network.mlpackage"), network);
  EXPECT_EQ(errorText<BundleError>([&] { readPackage(path("Network.mlpackage")); }),
            "Data/com.apple.CoreML/model.mlmodel holds a NeuralNetwork model, which this runtime cannot run");

  bundle::writePackage(path("Escape.mlpackage"), affinePackage());
  // Starts from a complete package and changes the root path in its manifest alone.
  std::ifstream in(path("Escape.mlpackage") / "Manifest.json");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string root = "com.apple.CoreML/model.mlmodel";
  // Manifest paths start at Data, so the first ".." reaches the package and the second leaves it.
  // No such file exists, so the path must be refused before it is opened.
  manifest.replace(manifest.find(root), root.size(), "../../elsewhere/model.mlmodel");
  writeText(path("Escape.mlpackage") / "Manifest.json", manifest);
  EXPECT_EQ(errorText<BundleError>([&] { readPackage(path("Escape.mlpackage")); }),
            "Manifest.json places the root model at \"../../elsewhere/model.mlmodel\", outside the package's data");
}

TEST_F(BundleReaderTest, CensusCountsTheOpsOfEveryBundleBelowAFolderAndFlagsWhatCannotRun) {
  bundle::writeCompiledBundle(path("models/b/Affine.mlmodelc"), affineBundle());
  bundle::writePackage(path("models/a/Affine.mlpackage"), affinePackage());
  bundle::writeNeuralNetworkBundle(path("models/Network.mlmodelc"), affineDescription());
  // The result is sorted by path, not by order of writing: "Network.mlmodelc" comes before "a"
  // because capitals precede small letters in byte order. The indexes below rely on this order.
  const auto bundles = findBundles(path("models"));
  ASSERT_EQ(bundles, (std::vector<fs::path>{path("models/Network.mlmodelc"), path("models/a/Affine.mlpackage"),
                                            path("models/b/Affine.mlmodelc")}));

  // A check returns pairs of a feature's name and a count, and an empty list means that nothing
  // stands in the way. This one reports a single matmul, which makes the bundle unable to run.
  const ProgramCheck noMatmul = [](const MLProgramBundle& read) {
    std::vector<std::pair<std::string, int64_t>> unsupported;
    for (const auto& operation : read.program.functions.at(0).operations) {
      if (operation.type == "matmul") unsupported.emplace_back("op matmul", 1);
    }
    return unsupported;
  };
  EXPECT_EQ(describeCensus(takeCensus(bundles[2], noMatmul)),
            path("models/b/Affine.mlmodelc").string() +
                ": compiled ML program (model.mil, program(1.3))\n"
                "  function main <ios18>, the default\n"
                "  weights: fp32 1\n"
                "  ops: add 1, const 1, matmul 1\n"
                "  unsupported: op matmul\n"
                "  cannot run\n");
  // With an empty check nothing is reported as unsupported, so a bundle that can be read counts as
  // runnable.
  const BundleCensus package = takeCensus(bundles[1], {});
  EXPECT_TRUE(package.runnable());
  EXPECT_EQ(package.form, "Model protobuf, specification 9");
  // A bundle of a kind that cannot be read still gives a census, with the reason in its error, so
  // one such folder does not end a survey of many.
  const BundleCensus network = takeCensus(bundles[0], {});
  EXPECT_FALSE(network.runnable());
  EXPECT_EQ(network.error, "a compiled NeuralNetwork bundle, which this runtime cannot run");
  // A fault of the check itself is reported as the bundle's, not thrown past the census.
  const ProgramCheck failing = [](const MLProgramBundle&) -> std::vector<std::pair<std::string, int64_t>> {
    // Not a BundleError, so the census has to catch more than the readers' own error type.
    throw std::out_of_range("vector::_M_range_check");
  };
  const BundleCensus faulty = takeCensus(bundles[2], failing);
  EXPECT_FALSE(faulty.runnable());
  EXPECT_EQ(faulty.error, "the census failed: vector::_M_range_check");
}

}  // namespace
}  // namespace sonmark::coreml
