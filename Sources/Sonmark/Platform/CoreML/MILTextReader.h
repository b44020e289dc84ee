#pragma once

// The text program of a compiled ML program (model.mil), in both dialects the compilers write:
// program(1.0), where every scalar is written as a rank-0 tensor (`tensor<int32, []>(1)`), and
// program(1.3) and later, with bare scalar types (`int32(1)`). Either spelling is read anywhere;
// the header's version decides which dialect the program records.

#include <optional>
#include <string_view>

#include "Sonmark/Platform/CoreML/MILProgram.h"

namespace sonmark::coreml {

// Throws BundleError "<fileName>:<line>:<column>: expected …, found …" for text outside the
// forms the compilers write, including nested blocks of control flow, list, tuple and dictionary
// values inside function bodies, names defined twice or used before they are defined, nesting
// past kMaximumNesting and tensor types of more than kMaximumTensorElements elements. Columns
// count characters from 1.
Program readMILText(std::string_view text, std::string_view fileName = "model.mil");

// The dialect a header "program(VERSION)" names: 1.0 wraps scalars, every later version writes
// them bare; nothing for text that is no such version.
std::optional<Program::Source> dialectOfVersion(std::string_view version);

// Whether model.mil can write `name` as it is: [A-Za-z_@][A-Za-z0-9_@]*.
bool isMILIdentifier(std::string_view name);

}  // namespace sonmark::coreml
