#pragma once

// Small ML programs for tests of the executor: a model.mil text written by the test, made into a
// compiled bundle whose description follows the text's own function signature, and loaded.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark::testing {

// Weight files to place in the bundle: a path inside it ("weights/weight.bin") and its bytes.
using MILWeightFiles = std::vector<std::pair<std::string, std::string>>;

// How an input of a flexible shape is described: its default shape, and either the other
// shapes it takes or a range per dimension ({lower, upper}, upper -1 for unbounded).
struct MILFlexibleShape {
  std::vector<int64_t> shape;
  std::vector<std::vector<int64_t>> enumerated;
  std::vector<std::pair<int64_t, int64_t>> ranges;
};
// By input name; the text declares such inputs with "?" sizes.
using MILFlexibleInputs = std::map<std::string, MILFlexibleShape>;

// Writes `<folder>/<name>.mlmodelc` from a whole model.mil text: the inputs, states and outputs
// of each function are described as the text declares them (fixed shapes, description order as
// written) or as `flexible` describes them, with `defaultFunction` as the default of a
// multifunction program. Returns its path.
std::filesystem::path writeMILBundle(const std::filesystem::path& folder, const std::string& name,
                                     const std::string& modelMil, const MILWeightFiles& weights = {},
                                     const std::string& defaultFunction = {},
                                     const MILFlexibleInputs& flexible = {});

// The same in a folder that lives as long as the process, loaded.
std::shared_ptr<MLModel> loadMILProgram(const std::string& modelMil, const MILWeightFiles& weights = {},
                                        const MLModelConfiguration& configuration = {},
                                        const MILFlexibleInputs& flexible = {});

// "program(1.3)\n{\n    func main<OPSET>(SIGNATURE) {\n BODY } -> (OUTPUTS);\n}\n": one function
// from its parts, each statement of `body` on a line of its own.
std::string milFunction(const std::string& signature, const std::vector<std::string>& body, const std::string& outputs,
                        const std::string& opset = "ios18");

// "tensor<fp32, [2, 3]>": a tensor type as model.mil writes it.
std::string milTensorType(const std::string& dtype, const std::vector<int64_t>& shape);

// One prediction with named arrays; the outputs by name.
std::map<std::string, std::shared_ptr<MLMultiArray>> predict(
    const MLModel& model, const std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs);

}  // namespace sonmark::testing
