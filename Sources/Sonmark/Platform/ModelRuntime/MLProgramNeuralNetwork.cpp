// Layers: linear, matrix products, convolutions, pooling and normalisation.

#include "Sonmark/Platform/ModelRuntime/MLProgramLowering.h"

namespace sonmark::mlprogram {

void addNeuralNetworkOperations(OperationTable& table) {
  table["linear"] = [](OperationLowering& op) {
    std::string call = "torch.linear(" + op.tensor("x") + ", " + op.tensor("weight");
    // Without a bias the call stays at two arguments; the bind below closes the parenthesis either
    // way.
    if (op.has("bias")) call += ", " + op.tensor("bias");
    op.bind(0, call + ")", ElementType::float32);
  };
  table["matmul"] = [](OperationLowering& op) {
    std::string x = op.tensor("x");
    std::string y = op.tensor("y");
    // The swap touches only the last two dimensions, so leading batch dimensions stay put: an x of
    // [8, 2, 3] enters the product as [8, 3, 2].
    if (op.flag("transpose_x", false)) x += ".transpose(-1, -2)";
    if (op.flag("transpose_y", false)) y += ".transpose(-1, -2)";
    op.bind(0, "torch.matmul(" + x + ", " + y + ")", op.input("x").element);
  };
}

}  // namespace sonmark::mlprogram
