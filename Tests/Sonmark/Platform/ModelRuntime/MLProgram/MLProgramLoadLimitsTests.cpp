/*
 * Checks that oversized arrays are refused at load and at prediction, and that a very long program
 * still works. Each test writes MIL text, wraps it with milFunction and loads it with
 * loadMILProgram. The first expects the load to throw and the second expects the load to succeed
 * and the prediction to throw, both comparing fragments of the message with byte counts worked out
 * from the shapes. The last runs a chain of 20,000 ops to its end and compares the result exactly.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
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

namespace bundle = testing::bundle;
using testing::floatArray;
using testing::floatValues;
using testing::int32Array;
using testing::loadMILProgram;
using testing::milFunction;
using testing::predict;

// Gives the text of a reference into the weight file, which takes the place of a BLOB marker in a
// statement. The path has to match the name under which the test below adds the file.
std::string blobFile(uint64_t offset) {
  return "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + "))";
}

// The output every program below returns, so that the statements before it are all a load makes.
const char* kOutput = R"(tensor<fp32, [1]> y = add(x = x, y = fp32(1))[name = string("y")];)";

struct RefusedLoad {
  const char* name;
  std::string signature;
  std::vector<std::string> statements;  // kOutput follows them
  std::vector<bundle::Blob> blobs;      // BLOB0, BLOB1 … in the statements
  // Matched as a fragment anywhere in the message, so several rows stop right before the budget's
  // figure and do not depend on it.
  std::string error;                    // after "Model 'ProgramN' cannot be loaded: "
  // The value the program returns. The row with the product of weights returns z, which depends on
  // the product through d; y reads nothing but x.
  const char* output = "y";
};

// Each would take gigabytes at load from a bundle of a few bytes (or of 4 MB); each is refused
// before anything of that size is allocated, naming what would have taken it.
TEST(MLProgramLoadLimitsTest, ALoadMaterialisesNothingPastItsBudget) {
  // The expected figures are elements times bytes: 50000 · 50000 floats of 4 bytes are
  // 10000000000, and a state of 65536 · 65536 fp16 values of 2 bytes is 8589934592. The table's
  // 1024 indices each pick a vector of 2^20 values, which makes 2^30; its message counts 4 bytes
  // for each, 4294967296 in all, although w is declared fp16.
  const std::vector<RefusedLoad> cases = {
      {"a fill of a declared shape, which libtorch would fold",
       "tensor<fp32, [1]> x",
       {R"(tensor<int32, [2]> s = const()[name = string("s"), val = tensor<int32, [2]>([50000, 50000])];)",
        R"(tensor<fp32, [50000, 50000]> f = fill(shape = s, value = fp32(1))[name = string("f")];)"},
       {},
       "model.mil, function main: fill (statement at line 5 (f)): its value, which libtorch would fold at load, "
       "takes 10000000000 bytes, past the load's budget of "},
      {"a fill of a constant shape",
       "tensor<fp32, [1]> x",
       {R"(tensor<int32, [2]> s = const()[name = string("s"), val = tensor<int32, [2]>([50000, 50000])];)",
        R"(tensor<fp32, [?, ?]> f = fill(shape = s, value = fp32(1))[name = string("f")];)"},
       {},
       "fill (statement at line 5 (f)): its value, which libtorch would fold at load, takes 10000000000 bytes"},
      {"a range known at load",
       "tensor<fp32, [1]> x",
       {"tensor<fp32, [?]> r = range_1d(end = fp32(2000000000), start = fp32(0), step = fp32(1))"
        R"([name = string("r")];)"},
       {},
       "range_1d (statement at line 4 (r)): its value, which libtorch would fold at load, takes 8000000000 bytes"},
      // 1024 one-bit indices into two vectors of 2^20 values: 4 MB of weights for 2^30 floats.
      {"a table of long vectors read by a few indices",
       "tensor<fp32, [1]> x",
       {"tensor<fp16, [1073741824]> w = constexpr_lut_to_dense(indices = tensor<uint1, [1024]>(BLOB1), lut = "
        "tensor<fp16, [1, 2, 1048576]>(BLOB0), vector_axis = int32(0))[name = string(\"w\")];"},
       {bundle::float16Blob(std::vector<float>(2 << 20, 0.5f)),
        bundle::packedBlob(bundle::BlobType::uint1, 1, std::vector<int64_t>(1024, 1))},
       "constexpr_lut_to_dense (statement at line 4 (w)): it decodes to 4294967296 bytes, past the load's budget of "},
      {"a state",
       "tensor<fp32, [1]> x, state<tensor<fp16, [65536, 65536]>> cache",
       {},
       {},
       "model.mil, function main: the state 'cache' (state<tensor<fp16, [65536, 65536]>>) takes 8589934592 bytes, "
       "past the load's budget of "},
      // The program says c holds one value; multiplying [40000, 1] by [40000] makes 40000².
      {"a product of two weights that libtorch folds, its declared shape a lie",
       "tensor<fp32, [1]> x",
       {"tensor<fp32, [40000, 1]> a = const()[name = string(\"a\"), val = tensor<fp32, [40000, 1]>(BLOB0)];",
        R"(tensor<int32, [1]> s = const()[name = string("s"), val = tensor<int32, [1]>([40000])];)",
        R"(tensor<fp32, [40000]> b = reshape(shape = s, x = a)[name = string("b")];)",
        R"(tensor<fp32, [1, 1]> c = mul(x = a, y = b)[name = string("c")];)",
        R"(tensor<int32, [2]> axes = const()[name = string("axes"), val = tensor<int32, [2]>([0, 1])];)",
        R"(tensor<fp32, [1]> d = reduce_sum(axes = axes, keep_dims = bool(false), x = c)[name = string("d")];)",
        R"(tensor<fp32, [1]> z = add(x = x, y = d)[name = string("z")];)"},
       {bundle::float32Blob(std::vector<float>(40000, 1.0f))},
       "libtorch's passes at load asked for 6400000000 bytes while holding 0, past the ",
       "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offsets are known once the file is laid out, so the weights are written before the
    // statements that refer to them.
    const auto weights = bundle::writeWeightFile(c.blobs);
    std::vector<std::string> body;
    // Taken by value because the markers are replaced in place, while the row itself is const.
    for (std::string statement : c.statements) {
      // Replaces the first occurrence of each marker in the statement. The inserted text starts
      // with BLOBFILE, which no later marker matches. Markers stay distinct for up to ten blobs,
      // since BLOB1 is also the beginning of BLOB10.
      for (std::size_t i = 0; i < c.blobs.size(); ++i) {
        const std::string marker = "BLOB" + std::to_string(i);
        if (const auto at = statement.find(marker); at != std::string::npos) {
          statement.replace(at, marker.size(), blobFile(weights.offsets[i]));
        }
      }
      body.push_back(statement);
    }
    body.push_back(kOutput);
    testing::MILWeightFiles files;
    // Rows without blobs load with no weight file at all.
    if (!c.blobs.empty()) files.push_back({"weights/weight.bin", weights.bytes});
    const std::string text =
        testing::errorText<MLModelError>([&] { loadMILProgram(milFunction(c.signature, body, c.output), files); });
    // Shows that the failure was reported as a failed load, before the next check looks for its
    // reason.
    EXPECT_NE(text.find("' cannot be loaded: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

struct RefusedPrediction {
  const char* name;
  std::string signature;
  std::string statement;  // binds y
  // Left empty where the signature gives the inputs fixed sizes; the broadcasting row needs it for
  // its two open dimensions.
  testing::MILFlexibleInputs flexible;
  std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
  // Kept as digits, since it is spliced into the expected message as text.
  const char* bytes;  // what the refused array would have taken
};

// Sizes that an op computes from what the call is given are checked as the array is allocated;
// the model goes on predicting.
TEST(MLProgramLoadLimitsTest, APredictionAllocatesNoArrayPastItsBound) {
  // The inputs stay small and the results do not: tiling [1, 4] by {50000, 12500} makes [50000,
  // 50000], or 10000000000 bytes, and a column of 40000 floats against a row of 40000 makes
  // 1600000000 floats, or 6400000000 bytes. The outputs are declared with open sizes, so the
  // program text does not give these figures.
  const std::vector<RefusedPrediction> cases = {
      {"a tile by counts an input holds",
       "tensor<fp32, [1, 4]> x, tensor<int32, [2]> reps",
       R"(tensor<fp32, [?, ?]> y = tile(reps = reps, x = x)[name = string("y")];)",
       {},
       {{"x", floatArray({1, 4}, {1, 2, 3, 4})}, {"reps", int32Array({2}, {50000, 12500})}},
       "10000000000"},
      {"a fill of a shape an input holds",
       "tensor<fp32, [1, 4]> x, tensor<int32, [2]> reps",
       R"(tensor<fp32, [?, ?]> y = fill(shape = reps, value = fp32(0))[name = string("y")];)",
       {},
       {{"x", floatArray({1, 4}, {1, 2, 3, 4})}, {"reps", int32Array({2}, {50000, 50000})}},
       "10000000000"},
      {"a range to an end an input holds",
       "tensor<fp32, [1, 4]> x, tensor<int32, [1]> end",
       R"(tensor<int32, [?]> y = range_1d(end = end, start = int32(0), step = int32(1))[name = string("y")];)",
       {},
       {{"x", floatArray({1, 4}, {1, 2, 3, 4})}, {"end", int32Array({1}, {2000000000})}},
       "8000000000"},
      {"a sum that broadcasts a column against a row",
       "tensor<fp32, [?, 1]> x, tensor<fp32, [1, ?]> z",
       R"(tensor<fp32, [?, ?]> y = add(x = x, y = z)[name = string("y")];)",
       {{"x", {{1, 1}, {}, {{1, -1}, {1, 1}}}}, {"z", {{1, 1}, {}, {{1, 1}, {1, -1}}}}},
       {{"x", floatArray({40000, 1}, std::vector<float>(40000, 1))},
        {"z", floatArray({1, 40000}, std::vector<float>(40000, 2))}},
       "6400000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The load stands outside errorText because it has to succeed: the sizes become known with the
    // inputs of the prediction.
    const auto model = loadMILProgram(milFunction(c.signature, {c.statement}, "y"), {}, {}, c.flexible);
    const std::string text = testing::errorText<MLModelError>([&] { predict(*model, c.inputs); });
    EXPECT_NE(text.find("prediction failed: "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("an array of ") + c.bytes + " bytes is past the "), std::string::npos) << text;
    EXPECT_NE(text.find(" bytes one array of this prediction may take"), std::string::npos) << text;
  }
  // Uses the first row by its position, so the tile has to stay first in the list.
  const auto tile = loadMILProgram(milFunction("tensor<fp32, [1, 4]> x, tensor<int32, [2]> reps",
                                               {cases[0].statement}, "y"));
  // The refusal comes first and the good call second on the same model, which shows that a refused
  // prediction leaves it usable. Counts {2, 1} repeat the single row twice and give [2, 4].
  EXPECT_THROW(predict(*tile, cases[0].inputs), MLModelError);
  const auto outputs = predict(*tile, {{"x", floatArray({1, 4}, {1, 2, 3, 4})}, {"reps", int32Array({2}, {2, 1})}});
  EXPECT_EQ(outputs.at("y")->shape(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(floatValues(*outputs.at("y")), (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}));
}

// Each add reads the one before: libtorch's interpreter once recursed through such a chain as it
// built its code, and 10,000 of them overflowed the stack.
TEST(MLProgramLoadLimitsTest, ALongChainOfOpsLoadsAndPredicts) {
  constexpr int kChain = 20000;
  std::vector<std::string> body;
  std::string previous = "x";
  for (int i = 0; i < kChain; ++i) {
    std::string name = "a";
    name += std::to_string(i);
    // The step is 0.25, a power of two, so every partial sum is exact in float32. After 20000
    // steps 0 becomes 5000 and -5000 becomes 0, and the values can be compared without a
    // tolerance.
    body.push_back("tensor<fp32, [1, 2]> " + name + " = add(x = " + previous + ", y = fp32(0x1p-2))[name = string(\"" +
                   name + "\")];");
    // Links the next add to this one. After the loop it names the last value, a19999, which the
    // program returns and the test reads.
    previous = name;
  }
  const auto model = loadMILProgram(milFunction("tensor<fp32, [1, 2]> x", body, previous));
  const auto outputs = predict(*model, {{"x", floatArray({1, 2}, {0, -5000})}});
  EXPECT_EQ(floatValues(*outputs.at(previous)), (std::vector<float>{5000, 0}));
}

}  // namespace
}  // namespace sonmark
