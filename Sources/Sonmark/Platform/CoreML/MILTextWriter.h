#pragma once

// Writes a program as model.mil text in the bare dialect (program(1.3) and later): what a
// package's program becomes when it is compiled into a bundle that this layer loads.

#include <string>

#include "Sonmark/Platform/CoreML/MILProgram.h"

namespace sonmark::coreml {

// Text that readMILText reads back to the same program, but for the source, the statements'
// locations and the version: a version of the wrapped dialect or of a protobuf is written as
// "1.3", since the header names the dialect. Floats are written as hex floats, exactly.
// Throws BundleError for what the text cannot hold: a name that is no identifier, a value whose
// elements disagree with its type, a list, tuple or dictionary value inside a function body.
std::string writeMILText(const Program& program);

}  // namespace sonmark::coreml
