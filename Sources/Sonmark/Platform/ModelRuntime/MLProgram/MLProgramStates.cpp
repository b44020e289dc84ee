// States of a stateful program: read_state gives the buffer's current contents, write_state
// replaces them. The buffers come in as inputs under the state names and, once written, go back
// as outputs of the same names, which the model stores into its MLState; a state the program
// never writes is not returned and keeps its buffer.

#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

namespace sonmark::mlprogram {

namespace {

using coreml::DataType;

// The tensor a state holds. Its buffer is an array of the model's description, so its elements
// are of a type such arrays hold.
const coreml::ValueType& stateTensor(const OperationLowering& op) {
  const coreml::ValueType& state = op.stateType("input");
  const coreml::ValueType& tensor = state.elements.front();
  switch (tensor.dataType) {
    case DataType::float16:
    case DataType::float32:
    case DataType::float64:
    case DataType::int32: return tensor;
    default:
      op.fail("the state is " + coreml::typeDescription(state) + "; states hold fp16, fp32, fp64 or int32 elements");
  }
}

// A value read from or written into a state has the state's type; sizes known only at run time
// are checked when the buffer comes back.
void expectStateType(const OperationLowering& op, const coreml::ValueType& value, const coreml::ValueType& state,
                     const std::string& what) {
  bool matches = value.isTensor() && value.dataType == state.dataType && value.shape.size() == state.shape.size();
  for (std::size_t d = 0; matches && d < state.shape.size(); ++d) {
    matches = !value.shape[d].size || !state.shape[d].size || value.shape[d].size == state.shape[d].size;
  }
  if (!matches) {
    op.fail(what + " is " + coreml::typeDescription(value) + ", but the state holds " + coreml::typeDescription(state));
  }
}

}  // namespace

void addStateOperations(OperationTable& table) {
  table["read_state"] = [](OperationLowering& op) {
    expectStateType(op, op.outputType(), stateTensor(op), "its output");
    op.bind(0, op.readState("input") + ".to(dtype=" + dtypeCode(op.outputElement()) + ")", op.outputElement());
  };
  table["write_state"] = [](OperationLowering& op) {
    expectStateType(op, op.input("data").type, stateTensor(op), "'data'");
    // A weight or an input written here comes back as the state's buffer; the model copies what
    // would share memory with either before it keeps it.
    op.writeState("input", op.tensor("data"));
  };
}

}  // namespace sonmark::mlprogram
