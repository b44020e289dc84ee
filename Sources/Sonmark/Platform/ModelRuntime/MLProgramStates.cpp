// States of a stateful program: read_state gives the buffer's current contents, write_state
// replaces them. The buffers come in as inputs under the state names and, once written, go back
// as outputs of the same names, which the model stores into its MLState.

#include "Sonmark/Platform/ModelRuntime/MLProgramLowering.h"

namespace sonmark::mlprogram {

void addStateOperations(OperationTable& table) {
  table["read_state"] = [](OperationLowering& op) {
    op.bind(0, op.readState("input") + ".to(dtype=" + dtypeCode(op.outputElement()) + ")", op.outputElement());
  };
  table["write_state"] = [](OperationLowering& op) { op.writeState("input", op.tensor("data")); };
}

}  // namespace sonmark::mlprogram
