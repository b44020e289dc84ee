// Pooling windows as a converter lowers them: max_pool with explicit pads.

#include "Support/MLProgram/MLProgramTracer.h"

#include <torch/script.h>

namespace sonmark::testing::conversion {

using torch::jit::Node;

namespace {

// max_poolNd(x, kernel, stride, padding, dilation, ceil_mode)
Results maxPool(Tracer& tracer, Node* node, Inputs& inputs) {
  const auto lanes = tracer.runLanes(node, inputs);
  // The first two dimensions are batch and channel: an input of shape [1, 8, 100] has one spatial
  // dimension.
  const int64_t spatial = inputs[0].example().dim() - 2;
  if (spatial < 1) tracer.fail(node, "pooling of a tensor without a batch and a channel dimension");
  // Brings an argument to one value for each spatial dimension: a single value is repeated, and an
  // empty list gives `otherwise`.
  auto repeated = [&](const Traced& value, std::vector<int64_t> otherwise) {
    auto values = integers(value);
    if (values.empty()) return otherwise;
    if (values.size() == 1) values.assign(static_cast<std::size_t>(spatial), values[0]);
    return values;
  };
  const auto kernel = repeated(inputs[1], {});
  // An empty stride means the kernel size in PyTorch, so the kernel has to be worked out first.
  const auto strides = repeated(inputs[2], kernel);
  std::vector<int64_t> pads;
  // PyTorch gives one padding for both sides, while MIL wants a pair for each dimension: a padding
  // of 1 becomes [1, 1].
  for (const int64_t p : repeated(inputs[3], std::vector<int64_t>(static_cast<std::size_t>(spatial), 0))) {
    pads.push_back(p);
    pads.push_back(p);
  }
  for (const int64_t d : repeated(inputs[4], {1})) {
    if (d != 1) tracer.fail(node, "max pooling with a dilation");
  }
  std::vector<std::pair<std::string, std::string>> args;
  args.emplace_back("ceil_mode", tracer.scalarConstant(inputs[5].ex.at(0).toBool()));
  args.emplace_back("kernel_sizes", tracer.intsConstant(kernel));
  args.emplace_back("pad", tracer.intsConstant(pads));
  // With "custom", MIL takes the padding from the `pad` argument.
  args.emplace_back("pad_type", "string(\"custom\")");
  args.emplace_back("strides", tracer.intsConstant(strides));
  args.emplace_back("x", as(tracer, inputs[0], "fp32"));
  return {result(tracer, lanes, 0, tracer.emit("max_pool", args, typeAt(tracer, lanes, 0)))};
}

}  // namespace

void registerPoolingLowerings() {
  define("aten::max_pool1d", maxPool);
}

}  // namespace sonmark::testing::conversion
