// Elementwise operators that MIL has no single op for, spelled in the plain ops a converter
// composes them from.

#include "Support/MLProgram/MLProgramTracer.h"

#include <limits>

namespace sonmark::testing::conversion {

using torch::jit::Node;

void registerElementwiseLowerings() {
  // nan_to_num: a select on x != x (true only for NaN), then on x equal to either infinity; the
  // infinities become the type's largest finite values unless given.
  define("aten::nan_to_num", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const std::string element = elementOf(type);
    if (element != "fp32" && element != "fp64") tracer.fail(node, "nan_to_num of a tensor that is not fp32 or fp64");
    const bool wide = element == "fp64";
    const double largest = wide ? std::numeric_limits<double>::max() : std::numeric_limits<float>::max();
    auto given = [&](std::size_t index, double fallback) {
      return index < inputs.size() && !isNone(inputs[index]) ? inputs[index] : constantScalar(fallback);
    };
    const std::string bools = withElement(type, "bool");
    std::string x = as(tracer, inputs[0], element);
    const std::string source = x;
    const std::string isNan = tracer.emit("not_equal", {{"x", source}, {"y", source}}, bools);
    x = tracer.emit("select", {{"a", as(tracer, given(1, 0.0), element)}, {"b", x}, {"cond", isNan}}, type);
    const double infinity = std::numeric_limits<double>::infinity();
    for (const auto& [index, sign] : {std::pair{std::size_t{2}, 1.0}, std::pair{std::size_t{3}, -1.0}}) {
      const std::string isInfinite =
          tracer.emit("equal", {{"x", source}, {"y", tracer.scalarConstant(sign * infinity, element)}}, bools);
      x = tracer.emit("select", {{"a", as(tracer, given(index, sign * largest), element)}, {"b", x}, {"cond", isInfinite}},
                      type);
    }
    return {result(tracer, lanes, 0, x)};
  });
}

}  // namespace sonmark::testing::conversion
