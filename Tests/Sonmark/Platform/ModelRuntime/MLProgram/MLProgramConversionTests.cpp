// The fixtures' second form: a network converted into a compiled ML program gives what its
// TorchScript form gives, at the default size and at another size a flexible input allows.
#include <gtest/gtest.h>

#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/MLProgram/MLProgramConversion.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using testing::arrayFeature;
using testing::floatArray;
using testing::FixtureModel;
using testing::int32Array;

struct Case {
  std::string what;
  std::string body;  // of forward, reading x [1, n] (n from 2 to 9) and k [1]
  std::vector<std::vector<float>> inputs;  // values of x, each of its own length
};

// Both tests get their fixture here: the row's statements become the rest of one forward method,
// and the description sets the sizes that x and y may take.
FixtureModel modelFor(const Case& row) {
  FixtureModel model;
  model.name = "Converted";
  // The adjacent literals join first and the row's body is appended after them, so a body has to
  // bring its own four-space indent and its own return statement.
  model.source = "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                 "    x = inputs[\"x\"]\n"
                 "    k = inputs[\"k\"]\n" +
                 row.body;
  model.description.inputs = {
      arrayFeature("x", MLMultiArrayDataType::float32, {1, 4}, testing::sizeRanges({{1, 1}, {2, 9}})),
      arrayFeature("k", MLMultiArrayDataType::int32, {1})};
  // The second size of y starts at 1 although that of x starts at 2, because the padding case
  // gives one mean for three values: x of length 2 gives count = (2 + 2) // 3 = 1.
  model.description.outputs = {
      arrayFeature("y", MLMultiArrayDataType::float32, {1, 4}, testing::sizeRanges({{1, 1}, {1, 9}}))};
  return model;
}

TEST(MLProgramConversionTest, ConvertedNetworksGiveWhatTheirTorchScriptGives) {
  // In the padding case, length 7 gives count 3 and two zeros of padding, so the means are 2, 5
  // and 7/3; length 4 gives count 2 and the means 3 and 2.
  const std::vector<Case> cases = {
      {"rsub takes self from the other, alpha times", "    return {\"y\": torch.rsub(x, 10.0, alpha=2)}\n",
       {{1, 2, 3, 4}}},
      {"a branch on an input's value selects both sides' results",
       "    if int(k[0].item()) > 1:\n"
       "        y = x * 2.0\n"
       "    else:\n"
       "        y = x - 1.0\n"
       "    return {\"y\": y}\n",
       {{1, 2, 3, 4}}},
      {"a write at an index read from an input reaches the tensor it views",
       "    y = x.clone()\n"
       "    y[0, int(k[0].item())] = 100.0\n"
       "    return {\"y\": y}\n",
       {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}},
      {"sizes of a flexible input stay computed through padding and reshapes",
       "    n = x.size(1)\n"
       "    count = (n + 2) // 3\n"
       "    padded = torch.cat([x, x.new_zeros([1, count * 3 - n])], 1)\n"
       "    means = padded.reshape(count, 3).mean(1)\n"
       "    return {\"y\": means.unsqueeze(0)}\n",
       {{3, 3, 3, 6}, {1, 2, 3, 4, 5, 6, 7}, {9, 9}}},
  };
  testing::TemporaryDirectory folder;
  int index = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const FixtureModel model = modelFor(row);
    // A folder for each row keeps one row's bundles from landing on those of another, since all
    // the models share the name Converted.
    const auto place = folder.path() / std::to_string(index++);
    const auto torchScript = MLModel::load(testing::writeTorchScriptBundle(place / "torchscript", model));
    const auto program = MLModel::load(testing::writeMLProgramBundle(place / "mlprogram", model));
    for (const auto& values : row.inputs) {
      // For the branch, 2 takes the first side while 0 and 1 take the second. As write indices all
      // three stay inside the lengths 4 and 6 which that case uses.
      for (const int32_t k : {0, 1, 2}) {
        SCOPED_TRACE("length " + std::to_string(values.size()) + ", k " + std::to_string(k));
        const std::map<std::string, std::shared_ptr<MLMultiArray>> inputs = {
            {"x", floatArray({1, static_cast<int64_t>(values.size())}, values)}, {"k", int32Array({1}, {k})}};
        const auto expected = testing::predict(*torchScript, inputs).at("y");
        const auto actual = testing::predict(*program, inputs).at("y");
        EXPECT_EQ(actual->shape(), expected->shape());
        // The values are compared exactly, with no tolerance, so both forms have to round alike.
        EXPECT_EQ(testing::floatValues(*actual), testing::floatValues(*expected));
      }
    }
  }
}

TEST(MLProgramConversionTest, ALoopDecidedByAnInputIsRefusedNamingTheFixture) {
  // The row has no inputs because the conversion itself has to throw, before there is a model to
  // predict with. The trip count comes from k's value, which conversion does not know.
  FixtureModel model = modelFor({"", "    y = x\n"
                                     "    for i in range(int(k[0].item())):\n"
                                     "        y = y + 1.0\n"
                                     "    return {\"y\": y}\n",
                                 {}});
  const std::string text = testing::errorText<std::runtime_error>([&] { testing::convertToMIL(model); });
  EXPECT_NE(text.find("Cannot convert the fixture 'Converted' into an ML program, at prim::Loop"), std::string::npos)
      << text;
  EXPECT_NE(text.find("a loop runs an input-dependent number of times"), std::string::npos) << text;
}

}  // namespace
}  // namespace sonmark
