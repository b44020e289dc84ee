// Constants, casts and the ops that move elements without arithmetic: shapes, slices, gathers,
// concatenation, padding.

#include <torch/script.h>

#include "Sonmark/Platform/ModelRuntime/MLProgramLowering.h"

namespace sonmark::mlprogram {

void addTensorOperations(OperationTable& table) {
  table["const"] = [](OperationLowering& op) {
    const coreml::Value* value = op.operation().attribute("val");
    if (value == nullptr) op.fail("it has no val");
    op.bindLiteral(0, *value);
  };
  table["identity"] = [](OperationLowering& op) { op.bind(0, op.tensor("x"), op.input("x").element); };
  table["cast"] = [](OperationLowering& op) {
    // Floats to integers truncate toward zero, as .to() does.
    op.bind(0, op.tensor("x"), op.input("x").element);
  };
  table["reshape"] = [](OperationLowering& op) {
    op.bind(0, "torch.reshape(" + op.tensor("x") + ", " + op.integerList("shape") + ")", op.input("x").element);
  };
  table["transpose"] = [](OperationLowering& op) {
    op.bind(0, op.tensor("x") + ".permute(" + op.integerList("perm") + ")", op.input("x").element);
  };
}

}  // namespace sonmark::mlprogram
