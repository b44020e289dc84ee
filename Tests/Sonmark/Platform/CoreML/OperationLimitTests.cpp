/*
 * Checks the bound on operations per function in both program readers, the text one and the
 * protobuf one. Two builders make the same chain of relus, as MIL text and as an encoded model,
 * and the test feeds each reader a chain at the bound and one a single operation longer.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Sonmark/Platform/CoreML/ModelSpecification.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/ExpectError.h"

namespace sonmark::coreml {
namespace {

namespace bundle = testing::bundle;
using bundle::MilDataType;
using bundle::MilType;

// A chain of `count` relus from a0, in either form a program takes.
std::string chainText(std::size_t count) {
  std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> a0) {\n";
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string from = std::to_string(i - 1);
    const std::string to = std::to_string(i);
    text += "        tensor<fp32, [1]> a" + to + " = relu(x = a" + from + ");\n";
  }
  return text + "    } -> (a" + std::to_string(count) + ");\n}\n";
}

std::string chainModel(std::size_t count) {
  bundle::MilFunction function;
  function.opset = "CoreML8";
  function.inputs = {{"a0", MilType::tensor(MilDataType::fp32, {1})}};
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string from = "a" + std::to_string(i - 1);
    const std::string to = "a" + std::to_string(i);
    // Each relu reads the value made just before it, starting with the input a0, so every name is
    // defined before its use.
    function.operations.push_back({"relu", {{"x", {{from, {}}}}}, {{to, MilType::tensor(MilDataType::fp32, {1})}}, {}});
  }
  function.outputs = {"a" + std::to_string(count)};
  bundle::MilProgram program;
  program.functions = {function};
  return bundle::encodeModel(9, {}, program);
}

ModelSpecification decodeBytes(const std::string& bytes) {
  // The span only views the string's storage, so `bytes` has to stay alive while the model is
  // decoded.
  return decodeModel(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// A function of as many ops as the bound allows is read; one more is refused as it is reached,
// in the text and in the protobuf.
TEST(OperationLimitTest, AFunctionHoldsAtMostTheBoundOfOperations) {
  EXPECT_EQ(readMILText(chainText(kMaximumOperations)).functions.at(0).operations.size(), kMaximumOperations);
  const std::string text = testing::errorText<BundleError>([] { readMILText(chainText(kMaximumOperations + 1)); });
  EXPECT_EQ(text, "model.mil:200004:9: expected at most 200000 operations in main, found more");

  EXPECT_EQ(decodeBytes(chainModel(kMaximumOperations)).program->functions.at(0).operations.size(), kMaximumOperations);
  const std::string bytes = testing::errorText<BundleError>([] { decodeBytes(chainModel(kMaximumOperations + 1)); });
  EXPECT_NE(bytes.find("the block of the function 'main' holds more than 200000 operations"), std::string::npos)
      << bytes;
}

}  // namespace
}  // namespace sonmark::coreml
