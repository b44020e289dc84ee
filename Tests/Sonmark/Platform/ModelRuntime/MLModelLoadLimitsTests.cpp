/*
 * Writes small TorchScript bundles to a temporary folder, loads them and checks the error text
 * when a size limit is passed. Two cases must fail while loading: an oversized declared state and
 * an oversized constant expression. The third loads, then fails in a prediction whose input sets
 * the array's size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using namespace sonmark::testing;

// The bundles of this runtime's own form keep to the same budget as ML programs (see
// MLProgramLoadLimitsTests): files of a few kilobytes neither describe a state of gigabytes,
// nor have libtorch fold one at load, nor make one from what a prediction is given.
class MLModelLoadLimitsTest : public ::testing::Test {
 protected:
  TemporaryDirectory folder;

  std::shared_ptr<MLModel> load(const FixtureModel& model) {
    return MLModel::load(writeTorchScriptBundle(folder.path(), model));
  }
};

// `body` goes in verbatim below the `def` line, so it must bring its own four-space indent and
// closing newline.
FixtureModel model(const std::string& name, const std::string& body) {
  FixtureModel model;
  model.name = name;
  model.source = "\ndef forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n" + body;
  model.description.inputs = {arrayFeature("n", MLMultiArrayDataType::int32, {1})};
  model.description.outputs = {arrayFeature("y", MLMultiArrayDataType::float32, {})};
  return model;
}

TEST_F(MLModelLoadLimitsTest, ALoadRefusesStatesAndFoldedConstantsPastItsBudget) {
  FixtureModel counter = counterFixture();
  // 65536 · 65536 elements of 2 bytes each make the 8589934592 bytes in the message.
  counter.description.states[1] = stateFeature("total", MLMultiArrayDataType::float16, {65536, 65536});
  const std::string state = errorText<MLModelError>([&] { load(counter); });
  // `rfind` with position 0 matches only at the start, so the budget's own figure, which follows,
  // stays unpinned.
  EXPECT_EQ(state.rfind("Model 'Counter' cannot be loaded: the state 'total' of shape [65536, 65536] takes 8589934592 "
                        "bytes, past the load's budget of ",
                        0),
            0u)
      << state;

  // The size is literal, so libtorch can fold the array at load: 50000 · 50000 floats of 4 bytes
  // are 10000000000 bytes.
  const std::string folded = errorText<MLModelError>(
      [&] { load(model("Folded", "    return {\"y\": torch.ones([50000, 50000]).sum() + inputs[\"n\"]}\n")); });
  EXPECT_EQ(folded.rfind("Model 'Folded' cannot be loaded: libtorch's passes at load asked for 10000000000 bytes", 0),
            0u)
      << folded;
}

TEST_F(MLModelLoadLimitsTest, APredictionRefusesAnArrayPastItsBound) {
  // Here the size comes from the input, so there is no array to fold and the load succeeds.
  const auto square =
      load(model("Square", "    n = int(inputs[\"n\"].item())\n    return {\"y\": torch.ones([n, n])}\n"));
  const auto predictWith = [&](int32_t n) {
    return square->prediction(MLDictionaryFeatureProvider({{"n", int32Array({1}, {n})}}))->multiArray("y");
  };
  const std::string text = errorText<MLModelError>([&] { predictWith(50000); });
  EXPECT_NE(text.find("Model 'Square': prediction failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("an array of 10000000000 bytes is past the "), std::string::npos) << text;
  // The same loaded model still answers a small request after the refused one.
  EXPECT_EQ(predictWith(3)->shape(), (std::vector<int64_t>{3, 3}));
}

}  // namespace
}  // namespace sonmark
