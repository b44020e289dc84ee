// Recurrent layers: lstm and gru, with MIL's gate order.

#include "Sonmark/Platform/ModelRuntime/MLProgramLowering.h"

namespace sonmark::mlprogram {

void addRecurrentOperations(OperationTable&) {}

}  // namespace sonmark::mlprogram
