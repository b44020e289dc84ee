// Elementwise arithmetic, comparisons, logic and activations, with numpy broadcasting as MIL
// defines it.

#include "Sonmark/Platform/ModelRuntime/MLProgramLowering.h"

namespace sonmark::mlprogram {

namespace {

void binary(OperationTable& table, const char* name, const char* function) {
  // The lambda keeps the bare pointer, not a copy of the text, so `function` must outlive the
  // table; the string literals passed below do.
  table[name] = [function](OperationLowering& op) {
    // For add this gives `torch.add(x, y)` with the operands' own expressions filled in; the
    // result is recorded under x's element type, and y's is not consulted.
    op.bind(0, std::string(function) + "(" + op.tensor("x") + ", " + op.tensor("y") + ")", op.input("x").element);
  };
}

void unary(OperationTable& table, const char* name, const char* function) {
  table[name] = [function](OperationLowering& op) {
    op.bind(0, std::string(function) + "(" + op.tensor("x") + ")", op.input("x").element);
  };
}

}  // namespace

void addElementwiseOperations(OperationTable& table) {
  binary(table, "add", "torch.add");
  binary(table, "sub", "torch.sub");
  binary(table, "mul", "torch.mul");
  unary(table, "relu", "torch.relu");
}

}  // namespace sonmark::mlprogram
