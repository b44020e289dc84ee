// Compressed weights: the constexpr ops, folded once at load into the weights they stand for.

#include "Sonmark/Platform/ModelRuntime/MLProgramLowering.h"

namespace sonmark::mlprogram {

void addCompressedWeightOperations(OperationTable&) {}

}  // namespace sonmark::mlprogram
