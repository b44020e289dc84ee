/*
 * Exercises MLModel from outside: small TorchScript modules are written to disk as bundles,
 * loaded, run, and their outputs compared with values worked out by hand. Tests build a
 * FixtureModel (source text plus feature description), pass it through the fixture class to get a
 * loaded model, then call prediction with a dictionary of named inputs and, where the test needs
 * them, output backings or a state. The main concerns are who owns memory after a call, which
 * shapes and types the description lets through, and that failures surface as MLModelError with
 * text naming the model and the feature. Other tests cover compiling packages, broken bundles,
 * threads and the fixtures tool.
 */
#include <gtest/gtest.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <thread>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;
namespace fs = std::filesystem;

namespace {

// Shared by the tests below. gtest builds a new instance for each test, so each test gets its own
// environment and no state carries over in members.
class MLModelTests : public ::testing::Test {
 protected:
  // Supplies the root folder that bundles are written under. The compile test also relies on
  // compiled output landing beneath this root.
  ScopedTestEnvironment environment;
  fs::path folder() const { return environment.root() / "models"; }

  // Writes the fixture to disk and loads it back, so each test goes through the real bundle
  // reader. A load failure reaches the caller as an exception, which is why tests for bad models
  // wrap this call in expectError.
  std::shared_ptr<MLModel> loadFixture(const FixtureModel& model, MLModelConfiguration configuration = {}) {
    return MLModel::load(writeModelBundle(folder(), model), configuration);
  }

  // Runs `body`, expecting an MLModelError whose text holds every fragment.
  template <class Body>
  static std::string expectError(Body&& body, const std::vector<std::string>& fragments) {
    // Only MLModelError is caught. An exception of another type passes through to gtest and fails
    // the test, so a raw libtorch error cannot count as a pass.
    try {
      body();
    } catch (const MLModelError& error) {
      const std::string text = error.what();
      // EXPECT_NE is not fatal, so each absent fragment is reported, together with the whole
      // message.
      for (const auto& fragment : fragments) EXPECT_NE(text.find(fragment), std::string::npos) << text;
      return text;
    }
    // Reached only when the body returned normally, since the catch block returns.
    ADD_FAILURE() << "no MLModelError";
    return {};
  }
};

// Puts a forward body into a bundle with the given description. Despite the name, several outputs
// may be declared. The description is not derived from the body, so tests can make the two
// disagree on purpose. Parameters are left for the caller to set on the result.
FixtureModel singleOutputModel(const std::string& name, const std::string& body,
                               std::vector<MLFeatureDescription> inputs, std::vector<MLFeatureDescription> outputs) {
  FixtureModel model;
  model.name = name;
  // The body follows the signature unchanged, so it must bring its own four-space indentation and
  // closing newline: TorchScript source is indentation sensitive, as Python is.
  model.source = "\ndef forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n" + body;
  model.description.inputs = std::move(inputs);
  model.description.outputs = std::move(outputs);
  return model;
}

}  // namespace

TEST_F(MLModelTests, LoadsBundleWithDescriptionAndConfiguration) {
  MLModelConfiguration configuration{MLComputeUnits::cpuAndNeuralEngine, true};
  auto model = loadFixture(affineFixture(), configuration);
  EXPECT_EQ(model->name(), "Affine");
  EXPECT_EQ(model->configuration(), configuration);
  EXPECT_EQ(model->description(), affineFixture().description);
  const auto& description = model->description();
  // Fatal on mismatch, because the lines below dereference the description of "x".
  ASSERT_EQ(description.inputNames(), std::vector<std::string>{"x"});
  // Names come in declaration order here, "y" before "sum". The prediction output lists them as a
  // sorted set instead.
  EXPECT_EQ(description.outputNames(), (std::vector<std::string>{"y", "sum"}));
  const auto& x = *description.input("x")->multiArrayConstraint;
  EXPECT_EQ(x.shape, (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(x.dataType, MLMultiArrayDataType::float32);
  EXPECT_EQ(x.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);
  EXPECT_EQ(description.metadata.at("author"), "Sonmark tests");
  // Looking up an undeclared name gives null and does not throw.
  EXPECT_EQ(description.output("missing"), nullptr);
}

TEST_F(MLModelTests, ConfigurationsCompareAndName) {
  // Pins the defaults: all compute units, and false for the second field. The next two lines
  // change one field each, so an equality that ignored either field would fail.
  EXPECT_EQ((MLModelConfiguration{MLComputeUnits::all, false}), MLModelConfiguration{});
  EXPECT_NE((MLModelConfiguration{MLComputeUnits::cpuOnly, false}), MLModelConfiguration{});
  EXPECT_NE((MLModelConfiguration{MLComputeUnits::all, true}), MLModelConfiguration{});
  EXPECT_STREQ(computeUnitsName(MLComputeUnits::cpuOnly), "cpuOnly");
  EXPECT_STREQ(computeUnitsName(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
  EXPECT_STREQ(computeUnitsName(MLComputeUnits::all), "all");
  EXPECT_STREQ(computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  // A number outside the enumerators still gets a printable name.
  EXPECT_STREQ(computeUnitsName(static_cast<MLComputeUnits>(9)), "unknown");
}

TEST_F(MLModelTests, PredictsWithoutBackings) {
  auto model = loadFixture(affineFixture());
  auto x = floatArray({1, 4}, {1, 1, 1, 1});
  auto output = model->prediction(MLDictionaryFeatureProvider({{"x", x}}));
  EXPECT_EQ(output->featureNames(), (std::set<std::string>{"sum", "y"}));
  auto y = output->multiArray("y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape(), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(floatValues(*y), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
  // The sum runs over the row of y: 1.5 + 2.5 + 3.5 + 4.5 = 12.
  EXPECT_EQ(floatValues(*output->multiArray("sum")), std::vector<float>{12.0f});
  // The input is read in place, not changed.
  EXPECT_EQ(floatValues(*x), (std::vector<float>{1, 1, 1, 1}));
}

TEST_F(MLModelTests, AcceptsShapesInsideTheConstraintAndPaddedInputs) {
  auto model = loadFixture(affineFixture());
  // Two rows where the earlier test had one; the sum is taken per row. A row of ones gives 12 and
  // a row of twos gives 22, since the fixed part of the sum is 2 and the part that grows with x is
  // 10 per unit.
  auto x = floatArray({2, 4}, {1, 1, 1, 1, 2, 2, 2, 2});
  auto output = model->prediction(MLDictionaryFeatureProvider({{"x", x}}));
  EXPECT_EQ(floatValues(*output->multiArray("sum")), (std::vector<float>{12.0f, 22.0f}));

  // A padded input is read through its strides.
  auto padded = MLMultiArray::make({2, 4}, MLMultiArrayDataType::float32, {16, 1});
  // The index is logical, not a memory offset. With strides {16, 1}, element 4 is row 1, column 0
  // and lands at offset 16, while the first row fills offsets 0 to 3.
  for (std::size_t i = 0; i < 8; ++i) padded->setFloat(i, i < 4 ? 1.0f : 2.0f);
  // Offset 4 is where row 1 would begin if the array were taken as contiguous. The large value
  // makes such a misread show up in the second sum, which must stay 22.
  padded->float32Pointer()[4] = 1000.0f;  // padding
  output = model->prediction(MLDictionaryFeatureProvider({{"x", padded}}));
  EXPECT_EQ(floatValues(*output->multiArray("sum")), (std::vector<float>{12.0f, 22.0f}));
}

TEST_F(MLModelTests, WritesIntoPaddedAndConvertingOutputBackings) {
  auto model = loadFixture(affineFixture());
  auto x = floatArray({1, 4}, {1, 1, 1, 1});
  // Padded [1, 4] backing with the row at stride 16 and a sentinel in the padding.
  auto backing = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32, {16, 2});
  for (int i = 0; i < 16; ++i) backing->float32Pointer()[i] = -7.0f;
  // The module computes in float32, so this backing forces a conversion on the way out. 12 is
  // exact in float16, which lets the test compare without a tolerance.
  auto sum = MLMultiArray::make({1, 1}, MLMultiArrayDataType::float16);
  MLPredictionOptions options;
  options.outputBackings = {{"y", backing}, {"sum", sum}};
  auto output = model->prediction(MLDictionaryFeatureProvider({{"x", x}}), options);
  // Compares pointers, not contents: the provider must hand back the caller's own array objects.
  EXPECT_EQ(output->multiArray("y"), backing);
  EXPECT_EQ(output->multiArray("sum"), sum);
  const float* raw = backing->float32Pointer();
  // Column stride 2 puts the four values at offsets 0, 2, 4 and 6.
  EXPECT_EQ((std::vector<float>{raw[0], raw[2], raw[4], raw[6]}), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
  // Covers the gaps between the columns (1, 3, 5, 7) and the space after the last one (8, 15). A
  // plain block copy of the row would overwrite some of these.
  for (int i : {1, 3, 5, 7, 8, 15}) EXPECT_EQ(raw[i], -7.0f) << "padding at " << i;
  EXPECT_EQ(sum->floatAt(0), 12.0f);
}

TEST_F(MLModelTests, InputArrayCanBeItsOwnOutputBacking) {
  // forward returns its input beside a value computed from it. Once the input array is also the
  // backing for "y", writing "y" overwrites the very memory that "x_out" refers to.
  auto model = loadFixture(singleOutputModel("Shift",
                                             "    x = inputs[\"x\"]\n"
                                             "    return {\"y\": x + 1.0, \"x_out\": x}\n",
                                             {arrayFeature("x", MLMultiArrayDataType::float32, {3})},
                                             {arrayFeature("y", MLMultiArrayDataType::float32, {3}),
                                              arrayFeature("x_out", MLMultiArrayDataType::float32, {3})}));
  auto x = floatArray({3}, {1, 2, 3});
  MLPredictionOptions options;
  // The same array is input and destination. The order inside prediction matters: "x_out" has to
  // get its own copy before [2, 3, 4] is written over [1, 2, 3].
  options.outputBackings = {{"y", x}};
  auto output = model->prediction(MLDictionaryFeatureProvider({{"x", x}}), options);
  EXPECT_EQ(output->multiArray("y"), x);
  EXPECT_EQ(floatValues(*x), (std::vector<float>{2, 3, 4}));
  // "x_out", the input passed through, is an array of its own: it keeps the values forward saw.
  EXPECT_EQ(floatValues(*output->multiArray("x_out")), (std::vector<float>{1, 2, 3}));
}

TEST_F(MLModelTests, ContiguousFloatInputsAreReadInPlace) {
  // The module writes into its input: the caller's array shows it.
  auto model = loadFixture(singleOutputModel("Doubling",
                                             "    x = inputs[\"x\"]\n"
                                             "    x.mul_(2.0)\n"
                                             "    return {\"y\": x + 1.0}\n",
                                             {arrayFeature("x", MLMultiArrayDataType::float32, {4})},
                                             {arrayFeature("y", MLMultiArrayDataType::float32, {4})}));
  // The doubled input is [2, 4, 6, 8], and adding 1 gives y = [3, 5, 7, 9]. A copied input would
  // give the same y but leave x at [1, 2, 3, 4], so only the check on x tells the two apart.
  auto x = floatArray({4}, {1, 2, 3, 4});
  auto y = model->prediction(MLDictionaryFeatureProvider({{"x", x}}))->multiArray("y");
  EXPECT_EQ(floatValues(*x), (std::vector<float>{2, 4, 6, 8}));
  EXPECT_EQ(floatValues(*y), (std::vector<float>{3, 5, 7, 9}));
}

TEST_F(MLModelTests, FreshOutputsAreHandedOverWithoutACopy) {
  // Two halves of one tensor the module made: handed over as they are, they stay side by side.
  auto model = loadFixture(singleOutputModel("Halves",
                                             "    t = inputs[\"x\"] + 1.0\n"
                                             "    return {\"a\": t[0:2], \"b\": t[2:4]}\n",
                                             {arrayFeature("x", MLMultiArrayDataType::float32, {4})},
                                             {arrayFeature("a", MLMultiArrayDataType::float32, {2}),
                                              arrayFeature("b", MLMultiArrayDataType::float32, {2})}));
  // The input array and its provider are temporaries, gone after this statement. The outputs must
  // not depend on them, and do not, because the addition made a new tensor.
  const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", floatArray({4}, {1, 2, 3, 4})}}));
  // Slices of [2, 3, 4, 5] sit two floats apart in that tensor. Copying each output into an
  // allocation of its own would break this distance.
  EXPECT_EQ(output->multiArray("b")->dataPointer(), output->multiArray("a")->float32Pointer() + 2);
  EXPECT_EQ(floatValues(*output->multiArray("b")), (std::vector<float>{4, 5}));
}

TEST_F(MLModelTests, EveryOutputIsAnArrayOfItsOwn) {
  // Outputs that forward gives as views of what outlives the call: writing into the input, the
  // weight or another output afterwards changes none of them, with or without backings.
  struct Case {
    std::string name;
    std::string body;
    std::vector<MLFeatureDescription> outputs;
    // Flat values in row-major order whatever the declared shape, so a [2, 2] output is listed as
    // four numbers.
    std::map<std::string, std::vector<float>> expected;
  };
  const auto f32 = MLMultiArrayDataType::float32;
  // The first three cases return the caller's input or a view of it, "Weight" returns a parameter
  // of the module, and "Twice" returns two views of one fresh tensor. The last one matters because
  // fresh tensors are otherwise handed over without a copy, and here that would tie "y" to "z".
  const std::vector<Case> cases = {
      {"PassedThrough", "    return {\"y\": inputs[\"x\"]}\n", {arrayFeature("y", f32, {4})}, {{"y", {1, 2, 3, 4}}}},
      {"Reshaped", "    return {\"y\": inputs[\"x\"].reshape([2, 2])}\n", {arrayFeature("y", f32, {2, 2})},
       {{"y", {1, 2, 3, 4}}}},
      {"Sliced", "    return {\"y\": inputs[\"x\"][1:3]}\n", {arrayFeature("y", f32, {2})}, {{"y", {2, 3}}}},
      {"Weight", "    return {\"y\": self.w, \"z\": inputs[\"x\"] * 0.0}\n",
       {arrayFeature("y", f32, {2}), arrayFeature("z", f32, {4})}, {{"y", {5, 6}}, {"z", {0, 0, 0, 0}}}},
      {"Twice", "    y = inputs[\"x\"] + 1.0\n    return {\"y\": y, \"z\": y.view([2, 2])}\n",
       {arrayFeature("y", f32, {4}), arrayFeature("z", f32, {2, 2})}, {{"y", {2, 3, 4, 5}}, {"z", {2, 3, 4, 5}}}},
  };
  for (const auto& c : cases) {
    for (const bool backed : {false, true}) {
      SCOPED_TRACE(c.name + (backed ? " into backings" : ""));
      // The suffix gives the two rounds different model names, and so separate bundles in the
      // shared folder.
      auto fixture = singleOutputModel(c.name + (backed ? "Backed" : ""), c.body,
                                       {arrayFeature("x", f32, {4})}, c.outputs);
      // Set for each case, though only the "Weight" body reads it.
      fixture.parameters = {{"w", torch::tensor({5.0f, 6.0f})}};
      auto model = loadFixture(fixture);
      MLPredictionOptions options;
      if (backed) {
        for (const auto& output : c.outputs) {
          // The declared shape can size the backing directly, because these outputs have fixed
          // shapes.
          options.outputBackings[output.name] = MLMultiArray::make(output.multiArrayConstraint->shape, f32);
        }
      }
      auto x = floatArray({4}, {1, 2, 3, 4});
      const auto output = model->prediction(MLDictionaryFeatureProvider({{"x", x}}), options);
      // Overwrites the input after the call. An output that still pointed into x would now read
      // -1.
      for (std::size_t i = 0; i < 4; ++i) x->setFloat(i, -1);
      for (const auto& [name, values] : c.expected) EXPECT_EQ(floatValues(*output->multiArray(name)), values) << name;
      for (const auto& [name, values] : c.expected) {
        const auto array = output->multiArray(name);
        if (backed) {
          EXPECT_EQ(array, options.outputBackings.at(name));
        }
        // Fills one output with 99 and then reads the others. In "Twice", "z" must still hold 2 to
        // 5 while "y" is all 99.
        for (std::size_t i = 0; i < array->count(); ++i) array->setFloat(i, 99);
        for (const auto& [other, otherValues] : c.expected) {
          if (other != name) {
            EXPECT_EQ(floatValues(*output->multiArray(other)), otherValues) << other;
          }
        }
        // Puts the expected values back, so that the next output's turn starts from intact
        // neighbours.
        for (std::size_t i = 0; i < array->count(); ++i) array->setFloat(i, values[i]);
      }
      // Nor did writing into them reach the model.
      for (std::size_t i = 0; i < c.outputs.size(); ++i) {
        // Leaves 42 in each output before the second run. If "y" in the "Weight" case were the
        // parameter itself, the model would now return 42 instead of 5 and 6.
        for (std::size_t e = 0; e < output->multiArray(c.outputs[i].name)->count(); ++e) {
          output->multiArray(c.outputs[i].name)->setFloat(e, 42);
        }
      }
      x = floatArray({4}, {1, 2, 3, 4});
      // Runs without backings in both rounds, so these results come from the model and not from
      // arrays that the loop above has filled.
      const auto again = model->prediction(MLDictionaryFeatureProvider({{"x", x}}));
      for (const auto& [name, values] : c.expected) EXPECT_EQ(floatValues(*again->multiArray(name)), values) << name;
    }
  }
}

TEST_F(MLModelTests, OutputsOfAShapeTheDescriptionDoesNotAllowFail) {
  // y = x · 2 for an x of any width; the description of y decides which widths may come out.
  struct Case {
    std::string label;
    MLFeatureDescription output;
    std::vector<int64_t> width;  // the widths given; the last one is refused unless `error` is empty
    // Empty when all the widths must be accepted.
    std::string error;
  };
  const auto f32 = MLMultiArrayDataType::float32;
  // Ranges are tried at both ends (2 and 8) and just past the upper one (9). The enumerated case
  // refuses 3, which lies between the allowed 2 and 4, so a list is not treated as a range. An
  // output declared with an empty shape puts no limit on the widths tried here.
  const std::vector<Case> cases = {
      {"fixed", arrayFeature("y", f32, {1, 8}), {8, 4}, "output 'y' has shape [1, 4], which the model does not declare (declared [1, 8])"},
      {"ranged", arrayFeature("y", f32, {1, 2}, sizeRanges({{1, 1}, {2, 8}})), {2, 8, 9},
       "output 'y' has shape [1, 9], which the model does not declare (declared [1, 2...8])"},
      {"enumerated", arrayFeature("y", f32, {1, 2}, enumeratedShapes({{1, 2}, {1, 4}})), {2, 4, 3},
       "output 'y' has shape [1, 3], which the model does not declare (declared [1, 2] or [1, 4])"},
      {"without a shape", arrayFeature("y", f32, {}), {1, 5, 9}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The input allows widths 1 to 16, wider than any width in the table, so a refusal has to come
    // from the check on the output.
    auto model = loadFixture(singleOutputModel("Widths", "    return {\"y\": inputs[\"x\"] * 2.0}\n",
                                               {arrayFeature("x", f32, {1, 1}, sizeRanges({{1, 1}, {1, 16}}))}, {c.output}));
    for (std::size_t i = 0; i < c.width.size(); ++i) {
      auto x = MLMultiArray::make({1, c.width[i]}, f32);
      // Only the last width of a case can be refused. In "fixed", width 8 must pass first and then
      // 4 must fail, on the same loaded model, which also shows that a success does not relax the
      // check.
      const bool refused = i + 1 == c.width.size() && !c.error.empty();
      if (refused) {
        expectError([&] { model->prediction(MLDictionaryFeatureProvider({{"x", x}})); }, {"Widths", c.error});
      } else {
        EXPECT_EQ(model->prediction(MLDictionaryFeatureProvider({{"x", x}}))->multiArray("y")->shape(),
                  (std::vector<int64_t>{1, c.width[i]}));
      }
    }
  }
}

TEST_F(MLModelTests, StatefulModelCountsCallsThroughItsState) {
  auto model = loadFixture(counterFixture());
  // The state lives outside the model: the caller makes it and passes it to each call, and the
  // module's updates are kept in it.
  auto state = model->makeState();
  EXPECT_EQ(state->stateNames(), (std::vector<std::string>{"count", "total"}));
  EXPECT_EQ(state->multiArray("count")->int32At(0), 0);
  auto step = floatArray({1}, {0.5f});
  // Starts at 1 because the module returns the count after its own increment.
  for (int call = 1; call <= 3; ++call) {
    auto output = model->prediction(MLDictionaryFeatureProvider({{"step", step}}), *state);
    EXPECT_EQ(output->multiArray("calls")->int32At(0), call);
    // State values stay out of the output provider; they are read through the state object only.
    EXPECT_EQ(output->featureNames(), std::set<std::string>{"calls"});
  }
  EXPECT_EQ(state->multiArray("count")->int32At(0), 3);
  // Three steps of 0.5 make 1.5, which is exact in binary, so no tolerance is needed.
  EXPECT_EQ(state->multiArray("total")->floatAt(0), 1.5f);
  // A second state starts again from zero.
  auto fresh = model->makeState();
  auto output = model->prediction(MLDictionaryFeatureProvider({{"step", step}}), *fresh);
  EXPECT_EQ(output->multiArray("calls")->int32At(0), 1);
  // A model with states refuses the overload that takes none, rather than running on a hidden
  // default state.
  expectError([&] { model->prediction(MLDictionaryFeatureProvider({{"step", step}})); }, {"Counter", "stateful"});
}

TEST_F(MLModelTests, PredictionsRunFromSeveralThreads) {
  auto model = loadFixture(affineFixture());
  std::vector<std::thread> threads;
  // Threads count mismatches here, and the main thread asserts once at the end, after all of them
  // have finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The model
    // is shared; the input array belongs to the thread.
    threads.emplace_back([&, t] {
      const float v = static_cast<float>(t);
      auto x = floatArray({1, 4}, {v, v, v, v});
      for (int i = 0; i < 50; ++i) {
        auto output = model->prediction(MLDictionaryFeatureProvider({{"x", x}}));
        // Each thread expects a different sum, for example 32 for t = 3, so results mixed up
        // between concurrent calls would be noticed. These small whole numbers are exact in float.
        if (output->multiArray("sum")->floatAt(0) != 2.0f + 10.0f * v) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MLModelTests, BatchPredictionRunsEachProviderInOrder) {
  auto model = loadFixture(affineFixture());
  std::vector<std::shared_ptr<MLFeatureProvider>> inputs;
  // Different values per provider give the sums 2, 12 and 22, so results returned in another order
  // would fail.
  for (float v : {0.0f, 1.0f, 2.0f}) {
    inputs.push_back(std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", floatArray({1, 4}, {v, v, v, v})}}));
  }
  auto results = model->predictions(MLArrayBatchProvider(inputs));
  // Fatal, since the loop below indexes three results.
  ASSERT_EQ(results.count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results.features(i)->multiArray("sum")->floatAt(0), 2.0f + 10.0f * static_cast<float>(i));
  }
}

TEST_F(MLModelTests, ScalarFeaturesBecomeZeroDimensionalTensors) {
  // Inputs and outputs cover the scalar feature kinds on both sides. "label" is declared as an
  // int32 array while the body returns a 64-bit integer tensor, which forces a narrowing
  // conversion.
  auto model = loadFixture(singleOutputModel(
      "Scalars",
      "    n = inputs[\"n\"]\n"
      "    g = inputs[\"gain\"]\n"
      "    return {\"twice\": n * 2, \"scaled\": g * 3.0, \"label\": (n + 1).long()}\n",
      {int64Feature("n"), doubleFeature("gain")},
      {int64Feature("twice"), doubleFeature("scaled"), arrayFeature("label", MLMultiArrayDataType::int32, {})}));
  // n = 21 gives 42 for "twice" and 22 for "label"; gain = 0.5 gives 1.5 for "scaled".
  auto output = model->prediction(MLDictionaryFeatureProvider(
      std::map<std::string, MLFeatureValue>{{"n", MLFeatureValue(int64_t{21})}, {"gain", MLFeatureValue(0.5)}}));
  EXPECT_EQ(output->featureValue("twice")->int64Value(), 42);
  EXPECT_DOUBLE_EQ(output->featureValue("scaled")->doubleValue(), 1.5);
  // int64 tensors come back as the declared int32 array.
  auto label = output->multiArray("label");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(label->int32At(0), 22);
}

TEST_F(MLModelTests, CompilesAndLoadsPackages) {
  const fs::path package = writeModelPackage(folder(), affineFixture());
  // Takes the .mlpackage folder and returns the path of a new .mlmodelc folder, which keeps the
  // model's name.
  const fs::path compiled = compileModel(package);
  EXPECT_EQ(compiled.filename(), "Affine.mlmodelc");
  EXPECT_TRUE(fs::is_regular_file(compiled / "coremldata.bin"));
  EXPECT_TRUE(fs::is_regular_file(compiled / "model.pt"));
  EXPECT_TRUE(fs::is_regular_file(compiled / "model.json"));
  // Compiled output belongs under the test's temporary root, so it does not land in a shared
  // location.
  EXPECT_NE(compiled.string().find(environment.root().string()), std::string::npos) << "not under TMPDIR";
  auto model = MLModel::load(compiled);
  EXPECT_EQ(model->description(), affineFixture().description);
  // Two compilations never share a folder.
  EXPECT_NE(compileModel(package), compiled);

  // Appending an empty path leaves a trailing separator, and filename() of such a path is empty.
  // The model name must still come out as "Affine". This also shows that load accepts a package
  // without a separate compile step.
  auto direct = MLModel::load(package / "");  // a trailing separator changes nothing
  EXPECT_EQ(direct->name(), "Affine");
  auto output = direct->prediction(MLDictionaryFeatureProvider({{"x", floatArray({1, 4}, {1, 1, 1, 1})}}));
  EXPECT_EQ(output->multiArray("sum")->floatAt(0), 12.0f);

  // Done last because it spoils the package for the steps above.
  fs::remove(package / "model.json");
  expectError([&] { compileModel(package); }, {"Affine", "model.json"});
  expectError([&] { compileModel(folder() / "Nothing.mlpackage"); }, {"Nothing", "not a folder"});
}

TEST_F(MLModelTests, LoadingIsThreadSafe) {
  const fs::path bundle = writeModelBundle(folder(), affineFixture());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to a slot of its own and the vector never
  // reallocates under them. No lock is needed.
  std::vector<std::shared_ptr<MLModel>> models(4);
  for (std::size_t i = 0; i < models.size(); ++i) {
    threads.emplace_back([&, i] { models[i] = MLModel::load(bundle); });
  }
  // The joins must come before the slots are read; they also make the threads' writes visible
  // here.
  for (auto& thread : threads) thread.join();
  for (const auto& model : models) {
    ASSERT_TRUE(model);
    auto output = model->prediction(MLDictionaryFeatureProvider({{"x", floatArray({1, 4}, {0, 0, 0, 0})}}));
    EXPECT_EQ(output->multiArray("sum")->floatAt(0), 2.0f);
  }
}

TEST_F(MLModelTests, BundleErrorsNameWhatIsMissing) {
  const fs::path bundle = writeModelBundle(folder(), affineFixture());
  // A bundle compiled for Apple's runtime: coremldata.bin and weights, no model.pt.
  const fs::path foreign = folder() / "Foreign.mlmodelc";
  // Creates the bundle folder along with "weights". The stream below could not create its file
  // without it.
  fs::create_directories(foreign / "weights");
  std::ofstream(foreign / "coremldata.bin") << "\x01\x02";
  expectError([&] { MLModel::load(foreign); }, {"Foreign", "model.pt is missing"});

  expectError([&] { MLModel::load(folder() / "Absent.mlmodelc"); }, {"Absent", "not a folder"});

  // This and the later broken bundles start as full copies of a good one and are then spoiled in
  // one file, so the error can be traced to that file.
  fs::copy(bundle, folder() / "NoHeader.mlmodelc", fs::copy_options::recursive);
  fs::remove(folder() / "NoHeader.mlmodelc" / "coremldata.bin");
  expectError([&] { MLModel::load(folder() / "NoHeader.mlmodelc"); }, {"NoHeader", "coremldata.bin is missing"});

  fs::copy(bundle, folder() / "BadJson.mlmodelc", fs::copy_options::recursive);
  // Opening the stream truncates the old model.json. The stream is a temporary, so the text is
  // flushed and closed before load reads it. The JSON itself parses; it is the element type int8
  // that is refused.
  std::ofstream(folder() / "BadJson.mlmodelc" / "model.json") << R"({"inputs": [{"name": "x", "dataType": "int8", "shape": [1]}], "outputs": []})";
  expectError([&] { MLModel::load(folder() / "BadJson.mlmodelc"); }, {"BadJson", "model.json", "int8"});

  // Bundle files that are not regular files fail at once: no wait on a FIFO, no endless device.
  fs::copy(bundle, folder() / "FifoJson.mlmodelc", fs::copy_options::recursive);
  // mkfifo fails if the path already exists, so the copied file has to go first.
  fs::remove(folder() / "FifoJson.mlmodelc" / "model.json");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
  // Without a check on the file type the load would hang instead of failing.
  ASSERT_EQ(::mkfifo((folder() / "FifoJson.mlmodelc" / "model.json").c_str(), 0600), 0);
  expectError([&] { MLModel::load(folder() / "FifoJson.mlmodelc"); }, {"FifoJson", "Not a regular file", "model.json"});
  fs::copy(bundle, folder() / "ZeroHeader.mlmodelc", fs::copy_options::recursive);
  // The old file is removed because create_symlink does not replace an existing one. The link
  // resolves to a character device that never reaches end of file.
  fs::remove(folder() / "ZeroHeader.mlmodelc" / "coremldata.bin");
  fs::create_symlink("/dev/zero", folder() / "ZeroHeader.mlmodelc" / "coremldata.bin");
  expectError([&] { MLModel::load(folder() / "ZeroHeader.mlmodelc"); },
              {"ZeroHeader", "Not a regular file", "coremldata.bin"});

  fs::copy(bundle, folder() / "BadModule.mlmodelc", fs::copy_options::recursive);
  // Replaces the module archive with plain text. The failure inside libtorch has to arrive as an
  // MLModelError that names the bundle and the file, as expectError catches nothing else.
  std::ofstream(folder() / "BadModule.mlmodelc" / "model.pt") << "not a zip archive";
  expectError([&] { MLModel::load(folder() / "BadModule.mlmodelc"); }, {"BadModule", "model.pt"});
}

TEST_F(MLModelTests, ForwardMustTakeADictionary) {
  FixtureModel model;
  model.name = "Positional";
  model.source = "\ndef forward(self, x: Tensor) -> Dict[str, Tensor]:\n    return {\"y\": x}\n";
  model.description.inputs = {arrayFeature("x", MLMultiArrayDataType::float32, {1})};
  model.description.outputs = {arrayFeature("y", MLMultiArrayDataType::float32, {1})};
  // A forward that takes a bare tensor is refused while loading, before any prediction.
  expectError([&] { loadFixture(model); }, {"Positional", "Dict[str, Tensor]"});

  model.name = "ReturnsTensor";
  model.source = "\ndef forward(self, inputs: Dict[str, Tensor]) -> Tensor:\n    return inputs[\"x\"]\n";
  // This one loads, because its argument has the right type. The wrong return type is reported
  // only when the model is called.
  auto loaded = loadFixture(model);
  expectError([&] { loaded->prediction(MLDictionaryFeatureProvider({{"x", floatArray({1}, {1})}})); },
              {"ReturnsTensor", "instead of a Dict[str, Tensor]"});
}

TEST_F(MLModelTests, InputErrorsNameTheFeature) {
  auto model = loadFixture(affineFixture());
  struct Case {
    std::string label;
    // Held through the base class so that one table can mix providers of arrays, of scalars and of
    // nothing.
    std::shared_ptr<MLFeatureProvider> input;
    std::vector<std::string> fragments;
  };
  // The map types are spelled out because make_shared cannot forward a bare braced list. The
  // "rank" case has four elements, as many as a valid [1, 4] input, so a check on the element
  // count alone would let it through.
  const std::vector<Case> cases = {
      {"missing", std::make_shared<MLDictionaryFeatureProvider>(), {"Affine", "missing input feature 'x'"}},
      {"element type",
       std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
           {"x", MLMultiArray::make({1, 4}, MLMultiArrayDataType::float16)}}),
       {"Affine", "'x'", "float16", "expected float32"}},
      {"shape outside the range",
       std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
           {"x", MLMultiArray::make({9, 4}, MLMultiArrayDataType::float32)}}),
       {"Affine", "'x'", "[9, 4]"}},
      {"rank", std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
                   {"x", MLMultiArray::make({4}, MLMultiArrayDataType::float32)}}),
       {"Affine", "'x'", "[4]"}},
      {"not an array",
       std::make_shared<MLDictionaryFeatureProvider>(
           std::map<std::string, MLFeatureValue>{{"x", MLFeatureValue(int64_t{3})}}),
       {"Affine", "'x'", "multi-array"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectError([&] { model->prediction(*c.input); }, c.fragments);
  }
}

TEST_F(MLModelTests, EnumeratedShapesAreAccepted) {
  auto model = loadFixture(singleOutputModel(
      "Enumerated", "    return {\"y\": inputs[\"x\"] * 2.0}\n",
      {arrayFeature("x", MLMultiArrayDataType::float32, {1, 2}, enumeratedShapes({{1, 3}, {2, 2}}))},
      {arrayFeature("y", MLMultiArrayDataType::float32, {1, 2}, enumeratedShapes({{1, 3}, {2, 2}}))}));
  // [1, 2] is the declared default shape and does not appear in the enumerated list, yet it must
  // be accepted along with the listed ones.
  for (std::vector<int64_t> shape : {std::vector<int64_t>{1, 2}, {1, 3}, {2, 2}}) {
    auto x = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    EXPECT_NO_THROW(model->prediction(MLDictionaryFeatureProvider({{"x", x}})));
  }
  // 2 and 3 each occur in an allowed shape at these positions, but not together. The shape has to
  // match as a whole, not one dimension at a time.
  auto x = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
  expectError([&] { model->prediction(MLDictionaryFeatureProvider({{"x", x}})); }, {"Enumerated", "'x'", "[2, 3]"});
}

TEST_F(MLModelTests, BadModuleOutputBecomesAnErrorNotAnAbort) {
  const auto input = arrayFeature("x", MLMultiArrayDataType::float32, {2});
  const std::vector<MLFeatureDescription> outputs = {arrayFeature("y", MLMultiArrayDataType::float32, {2})};
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> fragments;
  };
  // The input sums to 3, so the assert in "Throwing" fires, and its message must survive into the
  // error. "Unknown" both lacks "y" and returns "z"; the undeclared name is what gets reported.
  // "ShapeError" asks two elements to fill a 3 by 5 view.
  const std::vector<Case> cases = {
      {"Throwing", "    assert bool(inputs[\"x\"].sum() < 0.0), \"negative gain\"\n    return {\"y\": inputs[\"x\"]}\n",
       {"Throwing", "prediction failed", "negative gain"}},
      {"Extra", "    return {\"y\": inputs[\"x\"], \"surprise\": inputs[\"x\"]}\n", {"Extra", "'surprise'", "description lacks"}},
      {"Unknown", "    return {\"z\": inputs[\"x\"]}\n", {"Unknown", "'z'", "description lacks"}},
      {"Missing", "    return {\"y\": inputs[\"x\"]}\n", {"Missing", "did not return output 'y2'"}},
      {"ShapeError", "    return {\"y\": inputs[\"x\"].view(3, 5)}\n", {"ShapeError", "prediction failed"}},
  };
  auto x = floatArray({2}, {1, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto declared = outputs;
    // The module returns just "y", so declaring a second output is what creates the mismatch.
    if (c.name == "Missing") declared.push_back(arrayFeature("y2", MLMultiArrayDataType::float32, {2}));
    auto model = loadFixture(singleOutputModel(c.name, c.body, {input}, declared));
    expectError([&] { model->prediction(MLDictionaryFeatureProvider({{"x", x}})); }, c.fragments);
  }
}

TEST_F(MLModelTests, OutputBackingErrors) {
  auto model = loadFixture(affineFixture());
  auto x = floatArray({1, 4}, {1, 1, 1, 1});
  MLPredictionOptions unknown;
  // A backing for an output that the model does not declare is an error and is not ignored.
  unknown.outputBackings = {{"nope", MLMultiArray::make({1}, MLMultiArrayDataType::float32)}};
  expectError([&] { model->prediction(MLDictionaryFeatureProvider({{"x", x}}), unknown); }, {"Affine", "'nope'"});
  MLPredictionOptions wrongShape;
  // The input yields a [1, 4] output, and the message must show both that shape and the backing's.
  wrongShape.outputBackings = {{"y", MLMultiArray::make({1, 5}, MLMultiArrayDataType::float32)}};
  expectError([&] { model->prediction(MLDictionaryFeatureProvider({{"x", x}}), wrongShape); },
              {"Affine", "'y'", "[1, 5]", "[1, 4]"});
}

TEST_F(MLModelTests, LoadedModulesAreFrozenAndOptimised) {
  // Has to exist before the model is loaded, as the messages in question are written during
  // loading.
  ScopedLogCapture log;
  auto model = loadFixture(affineFixture(), MLModelConfiguration{MLComputeUnits::cpuAndGPU, false});
  for (const auto& message : log.sink().messages()) {
    EXPECT_EQ(message.find("runs unfrozen"), std::string::npos) << message;
    EXPECT_EQ(message.find("without inference optimisation"), std::string::npos) << message;
  }
  // The loop above would also pass on an empty log. Finding this message proves that the capture
  // was working.
  EXPECT_TRUE(log.sink().contains("Loaded model 'Affine' with computeUnits: cpuAndGPU"));
}

TEST_F(MLModelTests, FixturesToolWritesLoadableSets) {
  const std::string tool = (binaryDir() / "sonmark-fixtures").string();
  auto list = runProcess({tool, "--list"});
  EXPECT_EQ(list.exitStatus, 0);
  EXPECT_NE(list.standardOutput.find("runtime\t"), std::string::npos) << list.standardOutput;

  auto written = runProcess({tool, folder().string(), "runtime"});
  // Fatal, because the loads below need the files that the tool has just written. The set goes
  // into a subfolder named after it.
  ASSERT_EQ(written.exitStatus, 0) << written.standardError;
  auto model = MLModel::load(folder() / "runtime" / "Counter.mlmodelc");
  // The two states are "count" and "total", as in the stateful test above.
  EXPECT_EQ(model->description().states.size(), 2u);
  EXPECT_NO_THROW(MLModel::load(folder() / "runtime" / "Affine.mlmodelc"));

  auto unknown = runProcess({tool, folder().string(), "nonsense"});
  // An unknown set name is told apart by exit status 2 and a message on standard error.
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_NE(unknown.standardError.find("unknown set 'nonsense'"), std::string::npos);
}
