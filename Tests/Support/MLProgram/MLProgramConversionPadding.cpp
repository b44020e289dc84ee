// Padding by reflection as a converter lowers it: MIL's pad, its sizes given from the first
// padded dimension on where PyTorch lists them from the last one back.

#include "Support/MLProgram/MLProgramTracer.h"

#include <torch/script.h>

namespace sonmark::testing::conversion {

using torch::jit::Node;

void registerPaddingLowerings() {
  define("aten::reflection_pad1d", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const auto sizes = integers(inputs[1]);
    std::vector<int64_t> pads;
    for (std::size_t d = sizes.size() / 2; d-- > 0;) {
      pads.push_back(sizes[2 * d]);
      pads.push_back(sizes[2 * d + 1]);
    }
    const std::string type = typeAt(tracer, lanes, 0);
    return {result(tracer, lanes, 0,
                   tracer.emit("pad", {{"mode", "string(\"reflect\")"}, {"pad", tracer.intsConstant(pads)},
                                       {"x", as(tracer, inputs[0], elementOf(type))}},
                               type))};
  });
}

}  // namespace sonmark::testing::conversion
